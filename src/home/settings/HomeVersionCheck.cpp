/*
 * Asks the update port for a newer version and routes the answer: to the about panel while one is
 * alive, otherwise to the port itself. The panel's button starts a download from the address kept
 * by the last newer answer, then asks again. Progress and failures pass through one display state,
 * and a single note tells of the last failed check or download. Callbacks hold the object weakly,
 * so late answers are dropped once it is gone.
 */
#include "home/settings/HomeVersionCheck.h"

#include "platform/log/log.h"
#include "views/core/LocalizedString.h"

namespace pivra::home::settings {

std::shared_ptr<HomeVersionCheck> HomeVersionCheck::create(Dependencies deps) {
  return std::shared_ptr<HomeVersionCheck>(new HomeVersionCheck(std::move(deps)));
}

// display_ gets its texts through localized(), which reads deps_, so deps_ has to stay declared
// before display_.
HomeVersionCheck::HomeVersionCheck(Dependencies deps)
    : deps_(std::move(deps)), display_(localized(update::kKeyDownloading), localized(update::kKeyDownloadFailed)) {}

std::string HomeVersionCheck::localized(std::string_view key) const {
  return deps_.localized ? deps_.localized(key) : views::LocalizedString(key);
}

void HomeVersionCheck::reuqestVersionUpdate() {
  if (!deps_.update) return;
  std::weak_ptr<HomeVersionCheck> weak = weak_from_this();
  deps_.update->getVersionUpdateInfo(
      [weak](bool newer, const update::OptionalText& version, const update::OptionalText& url,
             const update::OptionalText& describe) {
        if (auto self = weak.lock()) self->versionResult(newer, version, url, describe);
      },
      [weak](const std::string& reason) {
        if (auto self = weak.lock()) self->versionCheckFailed(reason);
      });
}

void HomeVersionCheck::setNotice(Notice notice, Notice clears) {
  // A clear aimed at one kind of note leaves the other alone: after a failed download, a
  // successful check asks to clear CheckFailed, but notice_ is DownloadFailed, so the note stays.
  if (notice == Notice::None && clears != Notice::None && notice_ != clears) return;
  notice_ = notice;
  auto about = about_.lock();
  if (!about) return;
  switch (notice) {
    case Notice::None: about->showNotice({}); break;
    case Notice::CheckFailed: about->showNotice(localized(kKeyCheckFailed)); break;
    case Notice::DownloadFailed: about->showNotice(localized(update::kKeyDownloadFailed)); break;
  }
}

void HomeVersionCheck::versionCheckFailed(const std::string& reason) {
  auto about = about_.lock();
  if (!about) return;  // at start: nothing is shown
  LOG_INFO("about panel: the update check failed ({})", reason);
  // What the panel showed stays; only the button's "checking" goes.
  about->setUpdateButtonTitle(localized(about->newerVersionShown() ? kKeyUpdateNow : kKeyDetectUpdates));
  setNotice(Notice::CheckFailed);
}

void HomeVersionCheck::versionResult(bool newer, const update::OptionalText& version,
                                     const update::OptionalText& downloadUrl, const update::OptionalText& describe) {
  if (auto about = about_.lock()) {
    setNotice(Notice::None, Notice::CheckFailed);
    if (newer) {
      // Peer text is joined, never used as a format.
      about->showNewerVersion(localized(kKeyNewVersionFound) + " V" + version.value_or(""), describe.value_or(""),
                              localized(kKeyUpdateNow));
      // Kept only when a panel shows the version. A later "latest" answer leaves the old address
      // here, and clickUpdateVersion() passes it over because it first asks whether a newer
      // version is shown.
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
    const bool started = deps_.update->downloadLatestVersion(
        downUrl_.value_or(""),
        [weak](double percent, double) {
          LOG_DEBUG("下载进度{}", percent);
          if (auto self = weak.lock()) self->downloading(percent);
        },
        [weak](bool cancelled) {
          if (auto self = weak.lock()) self->downloadFailed(cancelled);
        });
    // Only a download that really started clears the note of an earlier failed one; a CheckFailed
    // note waits for the next answered check.
    if (started) setNotice(Notice::None, Notice::DownloadFailed);
    else LOG_INFO("about panel: a download runs already");
  }
  // Reached after starting a download too. The answer, or its failure, replaces this title again.
  about->setUpdateButtonTitle(localized(kKeyChecking));
  reuqestVersionUpdate();
}

void HomeVersionCheck::downloading(double percent) {
  // The display takes the report even when the panel is gone, so downloadState() stays current.
  const update::DownloadDisplayState& state = display_.report(percent);
  if (auto about = about_.lock()) about->showDownload(state);
}

void HomeVersionCheck::downloadFailed(bool cancelled) {
  const update::DownloadDisplayState& state = display_.failed(cancelled);
  if (auto about = about_.lock()) about->showDownload(state);
  // A cancelled download updates the display but leaves the note as it was.
  if (!cancelled) setNotice(Notice::DownloadFailed);
}

}  // namespace pivra::home::settings
