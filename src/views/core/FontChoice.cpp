#include "views/core/FontChoice.h"

namespace pivra::views {

bool prefersJapaneseFont(const std::vector<std::string>& preferredLanguages) {
  if (preferredLanguages.empty()) return false;
  const std::string& first = preferredLanguages.front();
  return first.substr(0, first.find('-')) == "ja";
}

FontSource chooseFontSource(bool japanese, bool applicationFontRegistered, bool cjkFamilyInstalled) {
  if (!japanese) return FontSource::System;
  if (applicationFontRegistered) return FontSource::ApplicationFont;
  if (cjkFamilyInstalled) return FontSource::CjkFamily;
  return FontSource::System;
}

std::optional<std::vector<std::string>> FontRegistrationCache::registerOnce(const std::filesystem::path& file,
                                                                            const Registrar& registrar) {
  std::lock_guard lock(mutex_);
  if (auto it = names_.find(file); it != names_.end()) return it->second;
  auto names = registrar(file);
  if (!names) return std::nullopt;
  if (names->empty()) return names;
  names_.emplace(file, *names);
  return names;
}

bool FontRegistrationCache::contains(const std::filesystem::path& file) const {
  std::lock_guard lock(mutex_);
  return names_.count(file) != 0;
}

}  // namespace pivra::views
