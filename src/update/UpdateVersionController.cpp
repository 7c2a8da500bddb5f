/*
 * Carries an update from the version query to the opened file. A query stores the offered version,
 * address and notes, the cards show them, and a finished download goes through the assessor before
 * the application is asked to quit. The flags downloading_ and downloadFinished_ keep a second
 * download out, while reboot_, filePath_ and assessment_ carry the file over to termination, where
 * closeApp hands it to the opener. The lambdas given to the network helper and the assessor hold a
 * shared pointer to the controller, so it stays alive until they are dropped. The screen is held
 * weakly and is locked before each use.
 */
#include "update/UpdateVersionController.h"

#include "pivra_version.h"
#include "platform/dispatch/dispatch.h"
#include "platform/log/log.h"
#include "platform/workspace/workspace.h"
#include "update/NetworkHelper.h"
#include "update/UpdateSettings.h"
#include "views/core/LocalizedString.h"

namespace pivra::update {
namespace {

class NoFilePush final : public FilePushPort {
 public:
  bool isPushRunning() const override { return false; }
  void whenPushEnds(std::function<void()> ended) override {
    // The callback is posted rather than run inside this call, so the caller is not re-entered
    // before whenPushEnds returns.
    dispatch::mainQueue()->async([ended = std::move(ended)] {
      if (ended) ended();
    });
  }
};

}  // namespace

std::shared_ptr<FilePushPort> makeNoFilePush() { return std::make_shared<NoFilePush>(); }

std::shared_ptr<UpdateVersionController> UpdateVersionController::create(Dependencies deps) {
  return std::shared_ptr<UpdateVersionController>(new UpdateVersionController(std::move(deps)));
}

// deps_ is declared before settings_ and is therefore filled when settings_ binds to the given
// object or to the standard defaults. settings_ is a reference, so a given object must outlive the
// controller.
UpdateVersionController::UpdateVersionController(Dependencies deps)
    : deps_(std::move(deps)),
      settings_(deps_.settings ? *deps_.settings : defaults::Defaults::standard()),
      discoverDisplay_(std::string{}) {
  if (deps_.runningVersion.empty()) deps_.runningVersion = PIVRA_VERSION_TEXT;
  if (!deps_.opener) deps_.opener = [](const std::filesystem::path& p) { return workspace::openFile(p); };
  if (!deps_.filePush) deps_.filePush = makeNoFilePush();
  if (!deps_.assessor) {
    DownloadAssessor::Dependencies a;
    // The key is read from the settings at each call of this function, so a changed setting counts
    // without a new assessor. The capture is the address of the settings object, not of the
    // controller.
    a.publicKey = [settings = &settings_] { return updatePublicKey(*settings); };
    deps_.assessor = std::make_shared<DownloadAssessor>(std::move(a));
  }
  // Both texts are looked up once, at construction, so a later change of language leaves them as
  // they are.
  discoverDisplay_ = DownloadDisplay(localized(kKeyDownloading), localized(kKeyDownloadFailed));
}

void UpdateVersionController::setFilePushPort(std::shared_ptr<FilePushPort> port) {
  // A null port is replaced, which keeps deps_.filePush non-null after construction too.
  deps_.filePush = port ? std::move(port) : makeNoFilePush();
}

std::string UpdateVersionController::localized(std::string_view key) const {
  return deps_.localized ? deps_.localized(key) : views::LocalizedString(key);
}

// ---- the query --------------------------------------------------------------------------------

std::string UpdateVersionController::queryURL() const { return updateServiceURL(settings_) + kUpdateQueryPath; }

http::Parameters UpdateVersionController::queryParameters() const {
  return {{"modelName", updateModelName(settings_)}, {"fileType", kUpdateFileType}};
}

// The kept version, address and notes change only when a record was read. A failed query or a
// reply without a usable list leaves the earlier values in place, and those are what the block
// then receives.
void UpdateVersionController::getVersionUpdateInfo(VersionInfoBlock block, VersionCheckFailureBlock failed) {
  auto self = shared_from_this();
  // The answer lambda and the failure lambda both need the block, so they share one object through
  // this pointer.
  auto shared = std::make_shared<VersionInfoBlock>(std::move(block));
  auto noAnswer = [self, shared, failed = std::move(failed)](const std::string& reason) {
    LOG_INFO("update query failed: {}", reason);
    if (failed) {
      failed(reason);
      return;
    }
    if (*shared) (*shared)(false, self->version_, self->downloadUrl_, self->describe_);
  };
  NetworkHelper::GET(
      queryURL(), queryParameters(),
      [self, shared, noAnswer](const std::optional<nlohmann::json>& value) {
        if (!value) {
          noAnswer("the reply is no readable JSON");
          return;
        }
        // Readable JSON without a usable list still counts as an answer: it goes to the block as
        // "not newer", never to the failure block.
        const auto record = firstVersionRecord(value);
        if (!record) {
          LOG_INFO("update query: no usable version list");
          if (*shared) (*shared)(false, self->version_, self->downloadUrl_, self->describe_);
          return;
        }
        // -1 means that the running version is the lower one. Running 2.3.0 against an offered
        // 2.10 gives -1, because 3 is below 10. A record without a version name compares as 1, so
        // nothing newer is reported, yet its empty fields still replace the kept ones.
        const int64_t result = self->compareVersionTo(self->deps_.runningVersion, record->versionName);
        self->version_ = record->versionName;
        self->downloadUrl_ = record->downUrl;
        self->describe_ = record->describe;
        LOG_INFO("update query: running {}, offered {} ({})", self->deps_.runningVersion,
                 self->version_.value_or("none"), result == -1 ? "newer" : "not newer");
        if (*shared) (*shared)(result == -1, self->version_, self->downloadUrl_, self->describe_);
      },
      [noAnswer](const http::Error& error) { noAnswer(error.message); });
}

// ---- cards ------------------------------------------------------------------------------------

void UpdateVersionController::setUpdateVersionType(UpdateVersionType type) {
  // The type is stored even when no screen exists; only the drawing is skipped.
  updateVersionType_ = type;
  auto screen = screen_.lock();
  if (!screen) return;
  const std::string version = version_.value_or("");
  switch (type) {
    case kUpdateVersionTypeLatest:
      screen->showLatestVersionCard();
      break;
    case kUpdateVersionTypeNewVersion:
      // With version 2.1.0 the title is the localized text followed by " v2.1.0". Missing notes
      // become an empty text.
      screen->showDiscoverNewVersionCard(describe_.value_or(""), localized(kKeyNewVersion) + " v" + version);
      break;
    case kUpdateVersionTypeDownloading:
      screen->showVersionUpdateCard("v" + version + localized(kKeyUpdating));
      break;
    default:
      break;
  }
}

void UpdateVersionController::close() {
  if (auto screen = screen_.lock()) screen->removeFromParent();
}

// No blocks are passed, because the card learns of progress and failure through the screen calls
// that feedDiscoverCard switches on. Without a kept address the click does nothing.
void UpdateVersionController::update() {
  if (!downloadUrl_) return;
  startDownload(*downloadUrl_, nullptr, nullptr, /*feedDiscoverCard=*/true);
}

// Cancelling only asks the task to stop. The slot is freed in downloadFailed, when the error
// arrives, so isDownloading() may still be true after this returns.
void UpdateVersionController::cancelDownload() {
  if (sessionTask_) sessionTask_->cancel();
  close();
}

// ---- the download -----------------------------------------------------------------------------

bool UpdateVersionController::downloadLatestVersion(const std::string& url, DownloadProgressBlock progress,
                                                    DownloadFailureBlock failed) {
  // The new-version card is left out here, since the caller follows the download through its own
  // blocks. The download card gets its percent either way.
  return startDownload(url, std::move(progress), std::move(failed), /*feedDiscoverCard=*/false);
}

bool UpdateVersionController::startDownload(const std::string& url, DownloadProgressBlock progress,
                                            DownloadFailureBlock failed, bool feedDiscoverCard) {
  if (downloading_) {
    LOG_INFO("a download of the update runs already; {} is not started", url);
    return false;
  }
  if (downloadFinished_) {
    LOG_INFO("the update is downloaded already; {} is not started", url);
    return false;
  }
  if (terminating_) return false;
  // The slot is taken before the request is made, so a second call during the setup is refused and
  // the end of the download always finds the flag set.
  downloading_ = true;
  auto self = shared_from_this();
  auto shared = std::make_shared<DownloadProgressBlock>(std::move(progress));
  auto sharedFailed = std::make_shared<DownloadFailureBlock>(std::move(failed));
  sessionTask_ = NetworkHelper::downloadWithURL(
      url, std::nullopt,
      [self, shared, feedDiscoverCard](const http::Progress& p) { self->downloadProgressed(p, *shared, feedDiscoverCard); },
      [self, url, feedDiscoverCard](const std::string& fileURL) { self->downloadSucceeded(fileURL, url, feedDiscoverCard); },
      [self, sharedFailed, feedDiscoverCard](const http::Error& error) {
        self->downloadFailed(error, *sharedFailed, feedDiscoverCard);
      });
  return true;
}

void UpdateVersionController::setDownloadCardProgress(double percent) {
  // The percent is kept before the screen is told, so downloadCardProgress() is right even without
  // a screen.
  downloadCardProgress_ = percent;
  if (auto screen = screen_.lock()) screen->downloadCardProgressChanged(percent);
}

void UpdateVersionController::reportDiscover(std::optional<double> percent) {
  const DownloadDisplayState& state = discoverDisplay_.report(percent);
  if (auto screen = screen_.lock()) screen->discoverDownloadChanged(state);
}

void UpdateVersionController::downloadProgressed(const http::Progress& p, const DownloadProgressBlock& progress,
                                                 bool feedDiscoverCard) {
  // Without a percent the download card keeps its last value and the progress block is skipped,
  // but the new-version card still gets its report and can show that the download runs.
  const std::optional<double> percent = percentDone(p.completed, p.total);
  if (percent) setDownloadCardProgress(*percent);
  if (feedDiscoverCard) reportDiscover(percent);
  if (percent && progress) progress(*percent, static_cast<double>(p.total));
}

void UpdateVersionController::downloadSucceeded(const std::string& fileURL, const std::string& source,
                                                bool feedDiscoverCard) {
  // Both flags change before anything is reported, so a screen or block that reacts by asking for
  // a download finds the slot closed.
  downloading_ = false;
  downloadFinished_ = true;
  // 100 is set outright, because the last progress report may have carried no total.
  setDownloadCardProgress(100);
  if (feedDiscoverCard) reportDiscover(100.0);
  // These are set before the check has ended. If the application terminates meanwhile, closeApp
  // gets as far as openFilePath, which refuses the file because assessment_ is still empty.
  reboot_ = true;
  filePath_ = fileURL;
  const auto path = NetworkHelper::pathForFileURL(fileURL);
  if (!path) {
    // Without a local path there is nothing to check, so a failed result is stored and the quit
    // goes ahead.
    assessment_ = Assessment{false, "not a local file: " + fileURL};
    quitWhenFree();
    return;
  }
  auto self = shared_from_this();
  deps_.assessor->assess(*path, source, [self, file = path->string()](const Assessment& a) {
    self->assessment_ = a;
    if (a.passed) {
      self->quitWhenFree();
      return;
    }
    // After a failed check the quit waits for the screen's callback, which gives the user time to
    // read the message. With no screen nobody would make that call, so the quit follows directly.
    if (auto screen = self->screen_.lock()) {
      screen->tellDownloadNotOpened(file, a.reason, [self] { self->quitWhenFree(); });
    } else {
      self->quitWhenFree();
    }
  });
}

void UpdateVersionController::downloadFailed(const http::Error& error, const DownloadFailureBlock& failed,
                                             bool feedDiscoverCard) {
  // Cleared before the failure block runs, so that block may start a new download at once.
  downloading_ = false;
  // A cancel by the user arrives as an error too; this flag lets the display and the caller tell
  // it from a real failure.
  const bool cancelled = error.code == http::ErrorCode::Cancelled;
  LOG_INFO("download of the update failed: {}", error.message);
  setDownloadCardProgress(0);
  if (feedDiscoverCard) {
    const DownloadDisplayState& state = discoverDisplay_.failed(cancelled);
    if (auto screen = screen_.lock()) screen->discoverDownloadChanged(state);
  }
  if (failed) failed(cancelled);
}

void UpdateVersionController::quitWhenFree() {
  // Once the quit has been requested, later calls end here, so terminate is not called twice.
  if (terminating_) return;
  if (deps_.filePush->isPushRunning()) {
    LOG_INFO("the update is downloaded; quitting once the file push ends");
    auto self = shared_from_this();
    // The end of the push leads back into this method, which asks isPushRunning() again, so a push
    // begun in the meantime delays the quit once more.
    deps_.filePush->whenPushEnds([self] { self->quitWhenFree(); });
    return;
  }
  terminating_ = true;
  LOG_INFO("the update is downloaded; quitting");
  if (deps_.terminate) deps_.terminate();
}

// ---- termination ------------------------------------------------------------------------------

void UpdateVersionController::closeApp() {
  if (!reboot_ || filePath_.empty()) return;
  // Cleared before the attempt, so a second call does nothing even when the opening failed.
  reboot_ = false;
  openFilePath(filePath_);
}

bool UpdateVersionController::openFilePath(const std::string& fileURL) {
  const auto path = NetworkHelper::pathForFileURL(fileURL);
  if (!path) return false;
  if (!assessment_ || !assessment_->passed) {
    LOG_WARN("the update {} is not opened: {}", path->string(), assessment_ ? assessment_->reason : "not checked");
    return false;
  }
  // The stored result dates from the end of the download, and a push may have delayed the quit
  // long after that. The file on disk is therefore checked again right before it is opened, and
  // both results must pass.
  const Assessment again = deps_.assessor->recheck(*path);
  if (!again.passed) {
    LOG_WARN("the update {} is not opened: {}", path->string(), again.reason);
    return false;
  }
  LOG_INFO("opening the update {}", path->string());
  if (!deps_.opener(*path)) {
    LOG_WARN("the update {} could not be opened", path->string());
    return false;
  }
  return true;
}

}  // namespace pivra::update
