#include "home/settings/HomeVersionCheck.h"

#include "platform/log/log.h"
#include "views/core/LocalizedString.h"

namespace pivra::home::settings {

std::shared_ptr<HomeVersionCheck> HomeVersionCheck::create(Dependencies deps) {
  return std::shared_ptr<HomeVersionCheck>(new HomeVersionCheck(std::move(deps)));
}

HomeVersionCheck::HomeVersionCheck(Dependencies deps)
    : deps_(std::move(deps)), display_(localized(update::kKeyDownloading)) {}

std::string HomeVersionCheck::localized(std::string_view key) const {
  return deps_.localized ? deps_.localized(key) : views::LocalizedString(key);
}

void HomeVersionCheck::reuqestVersionUpdate() {
  if (!deps_.update) return;
  std::weak_ptr<HomeVersionCheck> weak = weak_from_this();
  deps_.update->getVersionUpdateInfo([weak](bool newer, const update::OptionalText& version,
                                            const update::OptionalText& url, const update::OptionalText& describe) {
    if (auto self = weak.lock()) self->versionResult(newer, version, url, describe);
  });
}

void HomeVersionCheck::versionResult(bool newer, const update::OptionalText& version,
                                     const update::OptionalText& downloadUrl, const update::OptionalText& describe) {
  if (auto about = about_.lock()) {
    if (newer) {
      // Peer text is joined, never used as a format.
      about->showNewerVersion(localized(kKeyNewVersionFound) + " V" + version.value_or(""), describe.value_or(""),
                              localized(kKeyUpdateNow));
      downUrl_ = downloadUrl;
    } else {
      about->showLatestVersion(localized(kKeyLatestVersion), localized(kKeyDetectUpdates));
    }
    return;
  }
  if (!deps_.update) return;
  if (newer) {
    deps_.update->showNewVersionOverHome();
  } else {
    deps_.update->setUpdateVersionType(update::kUpdateVersionTypeLatest);
  }
}

void HomeVersionCheck::clickUpdateVersion() {
  auto about = about_.lock();
  if (!about) return;
  if (about->newerVersionShown() && downUrl_ && !downUrl_->empty() && deps_.update) {
    std::weak_ptr<HomeVersionCheck> weak = weak_from_this();
    const bool started = deps_.update->downloadLatestVersion(downUrl_.value_or(""), [weak](double percent, double) {
      LOG_DEBUG("下载进度{}", percent);
      if (auto self = weak.lock()) self->downloading(percent);
    });
    if (!started) LOG_INFO("about panel: a download runs already");
  }
  about->setUpdateButtonTitle(localized(kKeyChecking));
  reuqestVersionUpdate();
}

void HomeVersionCheck::downloading(double percent) {
  const update::DownloadDisplayState& state = display_.report(percent);
  if (auto about = about_.lock()) about->showDownload(state);
}

}  // namespace pivra::home::settings
