#pragma once
// Which font the screens draw with: the application's Japanese font when the first preferred
// language is Japanese, else the system font. The Japanese font file ships apart from Debian,
// so its path is a setting; without it the installed "Noto Sans CJK JP" family stands in, and
// without that the system font.

#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace pivra::views {

// The user-defaults key holding the path of the Japanese font file.
inline constexpr const char* kJapaneseFontFileSetting = "japaneseFontFile";
inline constexpr const char* kJapaneseFontFileName = "NotoSansJP-Regular.otf";
inline constexpr const char* kCjkFallbackFamily = "Noto Sans CJK JP";

// True when the part before "-" of the first preferred language is "ja".
bool prefersJapaneseFont(const std::vector<std::string>& preferredLanguages);

enum class FontSource { ApplicationFont, CjkFamily, System };
FontSource chooseFontSource(bool japanese, bool applicationFontRegistered, bool cjkFamilyInstalled);

// Font names registered per file, each file registered at most once even when several
// threads ask together. A failed registration is not kept, so a later call tries again.
class FontRegistrationCache {
 public:
  // Answers the names registered from the file: nullopt when the file gives no fonts or the
  // registration failed; an empty list when the file's fonts have no names (not registered).
  using Registrar = std::function<std::optional<std::vector<std::string>>(const std::filesystem::path&)>;
  std::optional<std::vector<std::string>> registerOnce(const std::filesystem::path& file, const Registrar& registrar);
  bool contains(const std::filesystem::path& file) const;

 private:
  mutable std::mutex mutex_;
  std::map<std::filesystem::path, std::vector<std::string>> names_;
};

}  // namespace pivra::views
