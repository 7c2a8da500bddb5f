#pragma once
// The update controller without Qt: the version query and its kept answer, the card to show,
// the download with its progress, the quit once the download is done, and the opening of the
// downloaded file at termination. The Qt UpdateVersionViewController (update/ui/) draws the
// cover and the cards and forwards their clicks here.
//
//   auto c = UpdateVersionController::create(deps);
//   c->setScreen(screen);                       // held weakly
//   c->getVersionUpdateInfo(block);             // at start and from the about panel
//   c->setUpdateVersionType(1);                 // the new-version card
//   c->downloadLatestVersion(url, progress);    // the about panel's download
//   c->closeApp();                              // at termination, after TEARDOWN
//
// Behaviour beyond the plain flow:
// - Only one download runs: a second request while one runs is ignored (logged), whether it
//   comes from the card or the about panel. A failed or cancelled download frees the slot; a
//   finished one keeps it closed until the quit, so no second copy is fetched meanwhile.
// - A failed download removes the new-version card's download display (the update button is
//   reachable again), says that it failed there, and calls the about panel's failure block.
// - A failed query (transport, status, time-out, a body that is no JSON) goes to the failure
//   block when one is given, not to the answer block: it is no answer.
// - Progress reports arrive in order on the main queue and are shown at once (nothing is
//   posted again), so the 100 % step can never be overtaken by an older report. A download
//   whose server sends no length shows as running without a percent; the progress block is
//   then not called (it only ever gets real percents, 0 to 100).
// - A finished download is checked (DownloadAssessor, on a worker); a file that fails is not
//   opened and the user is told where it lies. Then the application quits, after a running
//   file push ends.
// - Versions and release notes are peer text: joined into the shown texts, never used as a
//   format.
//
// Main thread only. The query and the download hold the controller until they end.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/defaults/defaults.h"
#include "platform/http/http.h"
#include "update/DownloadAssessor.h"
#include "update/DownloadDisplay.h"
#include "update/UpdatePorts.h"
#include "update/VersionInfo.h"

namespace pivra::update {

// The value of updateVersionType.
using UpdateVersionType = int64_t;
inline constexpr UpdateVersionType kUpdateVersionTypeLatest = 0;
inline constexpr UpdateVersionType kUpdateVersionTypeNewVersion = 1;
inline constexpr UpdateVersionType kUpdateVersionTypeDownloading = 2;

// (percent 0..100, total bytes), once per progress report with a known total.
using DownloadProgressBlock = std::function<void(double percent, double total)>;
// A download ended without a file (cancelled: the user stopped it).
using DownloadFailureBlock = std::function<void(bool cancelled)>;
// A query got no answer (why, for the log).
using VersionCheckFailureBlock = std::function<void(const std::string& reason)>;

// The texts' keys.
inline constexpr const char* kKeyNewVersion = "setting_newVersion";
inline constexpr const char* kKeyUpdating = "setting_Updating";
inline constexpr const char* kKeyDownloading = "下载中";
inline constexpr const char* kKeyDownloadFailed = "下载失败";

class UpdateVersionController : public std::enable_shared_from_this<UpdateVersionController> {
 public:
  struct Dependencies {
    defaults::Defaults* settings = nullptr;  // null: the standard user defaults
    std::string runningVersion;              // empty: the build's version text
    std::function<void()> terminate;         // asks the application to quit (null: logged only)
    std::function<bool(const std::filesystem::path&)> opener;  // null: the desktop's opener
    std::shared_ptr<FilePushPort> filePush;                    // null: no push ever runs
    std::shared_ptr<DownloadAssessor> assessor;                // null: the signature check
    std::function<std::string(std::string_view)> localized;    // null: LocalizedString
  };

  static std::shared_ptr<UpdateVersionController> create(Dependencies deps);
  static std::shared_ptr<UpdateVersionController> create() { return create(Dependencies{}); }
  UpdateVersionController(const UpdateVersionController&) = delete;
  UpdateVersionController& operator=(const UpdateVersionController&) = delete;

  void setScreen(std::weak_ptr<UpdateVersionScreen> screen) { screen_ = std::move(screen); }
  void setFilePushPort(std::shared_ptr<FilePushPort> port);

  // ---- the query ------------------------------------------------------------------------------
  // `block` gets every answer; a failed query goes to `failed` when given, else to `block` as
  // no newer version with the kept values.
  void getVersionUpdateInfo(VersionInfoBlock block, VersionCheckFailureBlock failed = nullptr);
  int64_t compareVersionTo(const OptionalText& a, const OptionalText& b) const {
    return update::compareVersionTo(a, b);
  }
  const OptionalText& version() const { return version_; }
  const OptionalText& downloadUrl() const { return downloadUrl_; }
  const OptionalText& describe() const { return describe_; }
  const std::string& runningVersion() const { return deps_.runningVersion; }
  // The query's address and parameters, from the settings.
  std::string queryURL() const;
  http::Parameters queryParameters() const;

  // ---- cards ----------------------------------------------------------------------------------
  void setUpdateVersionType(UpdateVersionType type);
  UpdateVersionType updateVersionType() const { return updateVersionType_; }
  // The cards' blocks.
  void close();
  void update();          // the new-version card's update button
  void cancelDownload();  // the download card's cancel button: cancel, then close

  // ---- the download ---------------------------------------------------------------------------
  // False when nothing started (a download runs already, or one has finished). `failed` runs
  // when this download ends without a file.
  bool downloadLatestVersion(const std::string& url, DownloadProgressBlock progress,
                             DownloadFailureBlock failed = nullptr);
  bool isDownloading() const { return downloading_; }
  // From a finished download until the quit: nothing more is downloaded.
  bool hasFinishedDownload() const { return downloadFinished_; }
  const http::TaskPtr& sessionTask() const { return sessionTask_; }
  bool reboot() const { return reboot_; }
  const std::string& filePath() const { return filePath_; }
  const std::optional<Assessment>& assessment() const { return assessment_; }
  // The new-version card's display and the download card's last percent.
  const DownloadDisplayState& discoverDownloadState() const { return discoverDisplay_.state(); }
  double downloadCardProgress() const { return downloadCardProgress_; }

  // ---- termination ----------------------------------------------------------------------------
  // Opens the downloaded file once, when a download succeeded and the file (checked again now)
  // passes; otherwise does nothing. Run from the application's termination.
  void closeApp();
  // Opens a downloaded file ("file://" URL) with the desktop's opener when it passes its check;
  // false when it was not opened.
  bool openFilePath(const std::string& fileURL);

 private:
  explicit UpdateVersionController(Dependencies deps);
  std::string localized(std::string_view key) const;
  bool startDownload(const std::string& url, DownloadProgressBlock progress, DownloadFailureBlock failed,
                     bool feedDiscoverCard);
  void downloadProgressed(const http::Progress& p, const DownloadProgressBlock& progress, bool feedDiscoverCard);
  void downloadSucceeded(const std::string& fileURL, const std::string& source, bool feedDiscoverCard);
  void downloadFailed(const http::Error& error, const DownloadFailureBlock& failed, bool feedDiscoverCard);
  void quitWhenFree();
  void setDownloadCardProgress(double percent);
  void reportDiscover(std::optional<double> percent);

  Dependencies deps_;
  defaults::Defaults& settings_;
  std::weak_ptr<UpdateVersionScreen> screen_;

  OptionalText version_, downloadUrl_, describe_;
  UpdateVersionType updateVersionType_ = 0;
  http::TaskPtr sessionTask_;
  bool downloading_ = false;
  bool downloadFinished_ = false;
  bool reboot_ = false;
  bool terminating_ = false;
  std::string filePath_;
  std::optional<Assessment> assessment_;
  DownloadDisplay discoverDisplay_;
  double downloadCardProgress_ = 0;
};

}  // namespace pivra::update
