#pragma once
// The home window's version check and the about panel's update controls, without Qt.
//
// - At start (and whenever the about panel's button asks again) the update controller is asked
//   for a newer version. While the about panel has not been made, a newer version lays the
//   update controller with its new-version card over the dimmed home window, and anything else
//   (the same version, no server, a failed query) shows nothing. Once the about panel exists,
//   every answer goes to it: the title, the plain-text notes and the update button, or the
//   latest-version note.
// - A check that gets no answer (no network, an error status, a time-out, an unreadable body)
//   is not "the latest version": the about panel keeps what it shows, its button gets back its
//   title, and its note says that the check failed. At start nothing is shown.
// - The about panel's button downloads the offered version through the same update controller
//   when a newer version is shown (a second download while one runs is ignored there), and in
//   every case asks again.
// - The download's progress goes to the about panel's display: "下载中  0%" at the first
//   report, then the percent with one decimal; the display goes at 100. Reports arrive in order
//   on the main queue and are shown at once, so a late report never follows the 100. A
//   failed download removes the display too and the note says so (a cancelled one only
//   removes it).
//
// Main queue only. The blocks handed out hold the check weakly.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "update/DownloadDisplay.h"
#include "update/UpdateVersionController.h"
#include "update/VersionInfo.h"

namespace pivra::home::settings {

// The update controller as the home window uses it.
class HomeUpdatePort {
 public:
  virtual ~HomeUpdatePort() = default;
  // `failed` instead of `block` when the query gets no answer.
  virtual void getVersionUpdateInfo(update::VersionInfoBlock block, update::VersionCheckFailureBlock failed) = 0;
  // Lays the controller over the whole home window and shows its new-version card (type 1).
  virtual void showNewVersionOverHome() = 0;
  virtual void setUpdateVersionType(update::UpdateVersionType type) = 0;
  // False when nothing started (a download runs already).
  virtual bool downloadLatestVersion(const std::string& url, update::DownloadProgressBlock progress,
                                     update::DownloadFailureBlock failed) = 0;
};

// The about panel's result areas, button and progress display. Texts are plain text.
class HomeAboutViewPort {
 public:
  virtual ~HomeAboutViewPort() = default;
  // The latest-version note hidden; the title and the notes shown; the button filled blue with
  // white text and no border.
  virtual void showNewerVersion(const std::string& title, const std::string& notes, const std::string& buttonTitle) = 0;
  // The title and the notes hidden; the note shown; the button in its first look.
  virtual void showLatestVersion(const std::string& note, const std::string& buttonTitle) = 0;
  // Whether the newer version's area is shown.
  virtual bool newerVersionShown() const = 0;
  virtual void setUpdateButtonTitle(const std::string& title) = 0;
  virtual void showDownload(const update::DownloadDisplayState& state) = 0;
  // The note about the last failure (of the check or the download); empty hides it.
  virtual void showNotice(const std::string& text) = 0;
};

// The texts' keys.
inline constexpr const char* kKeyNewVersionFound = "setting_newVersionFound";
inline constexpr const char* kKeyUpdateNow = "setting_update";
inline constexpr const char* kKeyLatestVersion = "setting_CurrentlyLatestVersion";
inline constexpr const char* kKeyDetectUpdates = "setting_detectUpdates";
inline constexpr const char* kKeyChecking = "检查更新中";
inline constexpr const char* kKeyCheckFailed = "检查更新失败";

class HomeVersionCheck : public std::enable_shared_from_this<HomeVersionCheck> {
 public:
  struct Dependencies {
    std::shared_ptr<HomeUpdatePort> update;                   // required
    std::function<std::string(std::string_view)> localized;  // null: LocalizedString
  };
  static std::shared_ptr<HomeVersionCheck> create(Dependencies deps);
  HomeVersionCheck(const HomeVersionCheck&) = delete;
  HomeVersionCheck& operator=(const HomeVersionCheck&) = delete;

  // From the moment the about panel is made (held weakly).
  void setAboutView(std::weak_ptr<HomeAboutViewPort> view) { about_ = std::move(view); }
  bool hasAboutView() const { return !about_.expired(); }

  void reuqestVersionUpdate();
  // The query's answer (main queue).
  void versionResult(bool newer, const update::OptionalText& version, const update::OptionalText& downloadUrl,
                     const update::OptionalText& describe);
  // The about panel's update button.
  void clickUpdateVersion();
  // The query got no answer.
  void versionCheckFailed(const std::string& reason);
  // One progress report of the about panel's download, and its end without a file.
  void downloading(double percent);
  void downloadFailed(bool cancelled);

  const std::optional<std::string>& downUrl() const { return downUrl_; }
  const update::DownloadDisplayState& downloadState() const { return display_.state(); }

 private:
  enum class Notice { None, CheckFailed, DownloadFailed };
  explicit HomeVersionCheck(Dependencies deps);
  std::string localized(std::string_view key) const;
  // Shows `notice`, or clears the note when it shows `clears` (None: whatever it shows).
  void setNotice(Notice notice, Notice clears = Notice::None);

  Dependencies deps_;
  std::weak_ptr<HomeAboutViewPort> about_;
  std::optional<std::string> downUrl_;
  update::DownloadDisplay display_;
  Notice notice_ = Notice::None;
};

}  // namespace pivra::home::settings
