#pragma once
// The one lookup of every text the application shows. The texts live in two tables per
// language: the default table and "LocalizableNew". The legacy keys of
// kLegacyLocalizationKeys are answered from "LocalizableNew" under their new names; every other
// key from the default table. A missing text answers the (new) key itself.
//
// The shipped tables are compiled in (resources/strings/<language>/<table>.json). The language
// is chosen once, from the preferred languages (views/core/PreferredLanguages.h), among those
// shipped; English when none matches. Callable from any thread.
//
// A text is plain text: callers never use it as a format string.

#include <array>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace pivra::views {

inline constexpr std::string_view kLocalizableNewTable = "LocalizableNew";
inline constexpr std::string_view kDefaultTable = "Localizable";
inline constexpr std::string_view kDevelopmentLanguage = "en";

struct LegacyKeyPair {
  std::string_view legacyKey;
  std::string_view newKey;
};
extern const std::array<LegacyKeyPair, 44> kLegacyLocalizationKeys;

// The new key of a legacy key (exact, case-sensitive), or nullopt.
std::optional<std::string_view> newKeyForLegacyKey(std::string_view key);

// Text tables by language and table name. The lookup reads it only.
class StringsTables {
 public:
  using Table = std::map<std::string, std::string, std::less<>>;
  void setTable(std::string language, std::string table, Table texts);
  // Parses a JSON object of key -> text; false (and nothing stored) when it does not parse or
  // holds anything but strings.
  bool loadJson(std::string language, std::string table, std::string_view json);
  const std::string* find(std::string_view language, std::string_view table, std::string_view key) const;
  std::vector<std::string> languages() const;
  const Table* table(std::string_view language, std::string_view table) const;

 private:
  std::map<std::string, std::map<std::string, Table, std::less<>>, std::less<>> tables_;
};

// The tables compiled into the program.
const StringsTables& shippedStringsTables();

// The shipped language for a preference list: the first entry that a shipped language
// matches ("zh..." -> "zh-Hans", "ja-JP" -> "ja", "en-GB" -> "en"), else English.
std::string chooseLanguage(const std::vector<std::string>& preferred, const std::vector<std::string>& available);

// Every "{name}" of a looked-up text replaced by its value (texts are never format strings, so
// a value's own braces stay as they are).
std::string filledIn(std::string text, const std::vector<std::pair<std::string, std::string>>& values);

// The lookup itself, on explicit tables and language (tests use it directly).
std::string localizedString(const StringsTables& tables, std::string_view language, std::string_view key);

// The lookup on the shipped tables in the process's language.
std::string LocalizedString(std::string_view key);
// The language LocalizedString answers in (chosen at its first use).
const std::string& currentLanguage();

}  // namespace pivra::views
