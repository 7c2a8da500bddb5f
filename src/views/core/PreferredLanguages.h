#pragma once
// The user's preferred languages, most preferred first, as language tags ("ja-JP", "zh-Hans",
// "en"). Read from the environment as the C library does for messages: LANGUAGE (a colon
// separated list) first, then the first set of LC_ALL, LC_MESSAGES, LANG. "C" and "POSIX" name
// no language and are skipped.

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pivra::views {

using EnvironmentReader = std::function<std::optional<std::string>(const char* name)>;

// "ja_JP.UTF-8@x" -> "ja-JP"; "zh_CN" -> "zh-Hans-CN"; "zh_TW" -> "zh-Hant-TW"; "" / "C" -> "".
std::string languageTagFromLocale(std::string_view locale);

std::vector<std::string> preferredLanguagesFrom(const EnvironmentReader& env);

// The process's list (from the real environment), unless a test replaced it.
std::vector<std::string> preferredLanguages();
// Tests: a fixed list; nullopt goes back to the environment.
void setPreferredLanguagesForTesting(std::optional<std::vector<std::string>> languages);

}  // namespace pivra::views
