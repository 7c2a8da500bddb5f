/*
 * Builds the ordered list of language tags from environment variables, or returns the list a test
 * has set. preferredLanguages() checks the override under its mutex and otherwise passes a getenv
 * reader to preferredLanguagesFrom(), which splits the values, converts each with
 * languageTagFromLocale() and drops empty and repeated tags. Because the reader is a parameter,
 * the parsing can run on made-up variables.
 */
#include "views/core/PreferredLanguages.h"

#include <cctype>
#include <cstdlib>
#include <mutex>

namespace pivra::views {
namespace {

std::mutex& overrideMutex() {
  static std::mutex m;
  return m;
}
std::optional<std::vector<std::string>>& overrideList() {
  static std::optional<std::vector<std::string>> list;
  return list;
}

void appendUnique(std::vector<std::string>& out, std::string tag) {
  if (tag.empty()) return;
  for (const auto& t : out)
    if (t == tag) return;
  out.push_back(std::move(tag));
}

}  // namespace

std::string languageTagFromLocale(std::string_view locale) {
  // Cut the codeset and modifier: language[_territory][.codeset][@modifier]
  auto cut = locale.find_first_of(".@");
  if (cut != std::string_view::npos) locale = locale.substr(0, cut);
  // The cut comes first so that "C.UTF-8" is recognised as "C" too.
  if (locale.empty() || locale == "C" || locale == "POSIX") return {};
  std::string language, territory;
  auto sep = locale.find_first_of("_-");
  language = std::string(locale.substr(0, sep));
  if (sep != std::string_view::npos) territory = std::string(locale.substr(sep + 1));
  for (auto& c : language) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (language.empty()) return {};
  std::string tag = language;
  // "zh_HK" becomes "zh-Hant-HK" and a bare "zh" becomes "zh-Hans". "zh_Hant_TW" already names its
  // script, so none is added and the result is "zh-Hant-TW".
  if (language == "zh" && territory.find('-') == std::string::npos &&
      territory.rfind("Hans", 0) != 0 && territory.rfind("Hant", 0) != 0) {
    // Chinese locales name a territory; the tables are kept by script.
    bool traditional = territory == "TW" || territory == "HK" || territory == "MO";
    tag += traditional ? "-Hant" : "-Hans";
  }
  if (!territory.empty()) tag += "-" + territory;
  for (auto& c : tag)
    if (c == '_') c = '-';
  return tag;
}

std::vector<std::string> preferredLanguagesFrom(const EnvironmentReader& env) {
  std::vector<std::string> out;
  if (auto list = env("LANGUAGE"); list && !list->empty()) {
    std::string_view rest = *list;
    while (!rest.empty()) {
      auto colon = rest.find(':');
      appendUnique(out, languageTagFromLocale(rest.substr(0, colon)));
      // Without this break npos + 1 would wrap to 0, remove_prefix would remove nothing and the
      // loop would never end.
      if (colon == std::string_view::npos) break;
      rest.remove_prefix(colon + 1);
    }
  }
  for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    auto value = env(name);
    if (value && !value->empty()) {
      appendUnique(out, languageTagFromLocale(*value));
      // The first non-empty variable decides even when it gives no tag: LC_ALL=C hides LANG=de_DE.
      break;
    }
  }
  return out;
}

std::vector<std::string> preferredLanguages() {
  {
    std::lock_guard lock(overrideMutex());
    if (overrideList()) return *overrideList();
  }
  return preferredLanguagesFrom([](const char* name) -> std::optional<std::string> {
    const char* v = std::getenv(name);
    if (!v) return std::nullopt;
    return std::string(v);
  });
}

void setPreferredLanguagesForTesting(std::optional<std::vector<std::string>> languages) {
  std::lock_guard lock(overrideMutex());
  overrideList() = std::move(languages);
}

}  // namespace pivra::views
