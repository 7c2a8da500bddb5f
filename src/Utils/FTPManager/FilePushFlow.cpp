/*
 * Moves one push through the values of state_, each step started by the answer to the step before.
 * Answers come back through ToMain to a handler, which compares the push number it was given with
 * push_ and, except for the permission answer, also checks the state, so answers for a replaced or
 * finished push have no effect. Ends go through endPush(), with failPush() adding the toast. What
 * an unfinished upload leaves in interrupted_ outlives the push and decides whether the next one
 * resumes.
 */
#include "Utils/FTPManager/FilePushFlow.h"

#include <cstdio>

#include "Socket/RTSPSocketServeManager/TCPSocketRequest.h"
#include "Utils/FTPManager/FTPPush.h"
#include "platform/log/log.h"
#include "platform/text/text.h"
#include "protocol/NetServiceInfo.h"
#include "views/core/LocalizedString.h"

namespace pivra::ftp {

const std::vector<std::string> kFilePushFileTypes = {"pdf", "PDF", "txt", "xlsx", "docx", "doc",
                                                     "ppt", "xls", "png", "MP4", "mov", "jpg",
                                                     "JPG", "MP3", "wma", "PNG", "jpeg", "JPEG"};

namespace {

// The first code cancels the upload, the second is accepted without any action, and other codes
// only write a console line.
constexpr int64_t kSheetCancelButton = 1000;
constexpr int64_t kSheetSecondButton = 1001;

}  // namespace

std::string uploadProgressText(std::string_view prefix, float fraction) {
  char number[32];
  // Rounds to the nearest whole number: a fraction of 0.456 gives "46", where truncation would
  // give 45.
  std::snprintf(number, sizeof number, "%.0f", static_cast<double>(fraction) * 100.0);
  return std::string(prefix) + number + "%";
}

std::shared_ptr<FilePushFlow> FilePushFlow::create(std::weak_ptr<FilePushView> view, Dependencies deps) {
  return std::make_shared<FilePushFlow>(Token{}, std::move(view), std::move(deps));
}

std::shared_ptr<FilePushFlow> FilePushFlow::create(std::weak_ptr<FilePushView> view) {
  return create(std::move(view), Dependencies{});
}

FilePushFlow::FilePushFlow(Token, std::weak_ptr<FilePushView> view, Dependencies deps)
    : view_(std::move(view)), deps_(std::move(deps)) {
  if (!deps_.session) deps_.session = makeFilePushSessionPort();
  if (!deps_.uploader) deps_.uploader = makeFTPPushUploader();
  if (!deps_.mainQueue) deps_.mainQueue = dispatch::mainQueue();
  if (!deps_.copyQueue) deps_.copyQueue = dispatch::globalQueue();
  if (deps_.copyFolder.empty()) deps_.copyFolder = defaultPushFolder();
  if (!deps_.localize) deps_.localize = [](std::string_view key) { return views::LocalizedString(key); };
  if (!deps_.consoleLine) deps_.consoleLine = log::infoLines();
  if (!deps_.activity) deps_.activity = &FilePushActivity::shared();
}

FilePushFlow::~FilePushFlow() {
  // Uploading also covers the time in which the copy is still being made, so cancel() may be
  // called before anything was given to the uploader.
  if (state_ != State::Uploading) return;
  LOG_INFO("FTP-- the screen of a running push is gone; the upload stops");
  deps_.uploader->cancel();
}

void FilePushFlow::ToMain::operator()(std::function<void(FilePushFlow&)> f) const {
  // Posts even when called on the main queue, so a handler never runs inside the call that
  // triggered it and sees the state its caller left behind.
  queue->async([weak = weak, f = std::move(f)] {
    if (auto self = weak.lock()) f(*self);
  });
}

// ---- permission ---------------------------------------------------------------------------------

void FilePushFlow::clickFilePush() {
  if (state_ == State::Picking || state_ == State::Uploading) {
    LOG_INFO("FTP-- a push is running; the click is ignored");
    return;
  }
  // With the new number, answers to an earlier request that was still being asked no longer match.
  // If push 3 is waiting and the button is clicked again, push_ becomes 4 and handlers called with
  // 3 return at once.
  const uint64_t push = ++push_;
  state_ = State::AskingPermission;
  const ToMain toMain = toMainQueue();
  std::weak_ptr<FilePushSessionPort> session = deps_.session;
  // Registered before the request is sent, so that a quick reply already finds this push's block.
  // The session port is captured weakly and may be gone by the time the reply comes.
  deps_.session->severChangeModeratorControlReady([toMain, push, session] {
    auto s = session.lock();
    if (!s) return;
    // The answer this reply carried, read now: the receiver's decision after "wait" may follow
    // before the main queue gets to the first.
    const int64_t answer = s->info().severControltype();
    toMain([push, answer](FilePushFlow& f) { f.handleFilePushPermission(push, answer); });
  });
  deps_.session->requestSocketTypeModeratorControlFilePush([toMain, push] {
    toMain([push](FilePushFlow& f) { f.handleFilePushGranted(push); });
  });
}

void FilePushFlow::handleFilePushPermission(uint64_t push, int64_t answer) {
  if (push != push_) return;
  auto v = view();
  if (v) v->hideLoading();
  NetServiceInfo& info = deps_.session->info();
  // Waiting leaves the state at AskingPermission, so the receiver's later decision, granted or
  // refused, is still accepted for this push.
  if (answer == ModeratorControlAnswerWait) {
    const ToMain toMain = toMainQueue();
    if (v) {
      v->showApprovalWait("等待授权......", [toMain, push](bool cancelled) {
        toMain([push, cancelled](FilePushFlow& f) {
          f.handleApprovalWaitCancelled(push, cancelled);
        });
      });
    }
    return;
  }
  if (v) v->hideApprovalWait();
  if (answer == ModeratorControlAnswerGranted) {
    // The grant is for this push only; the next one asks again.
    info.setSeverControltype(ModeratorControlAnswerNone);
    return;
  }
  if (v) {
    if (answer == ModeratorControlAnswerRefused) v->showInfo("请求被拒绝");
    else if (answer == ModeratorControlAnswerTimedOut) v->showInfo("请求超时");
    else if (answer == ModeratorControlAnswerSwitchedOff) v->showInfo("接收端已禁用此功能");
  }
  // 4 has already let the push go on; anything else ends it.
  if (state_ == State::AskingPermission) endPush();
}

void FilePushFlow::handleApprovalWaitCancelled(uint64_t push, bool cancelled) {
  // Closing the overlay from hideApprovalWait() also runs this block, with false, and must not
  // withdraw the request. The state check covers a cancel that reaches the main queue after the
  // grant: the push has moved on and continues.
  if (!cancelled || push != push_ || state_ != State::AskingPermission) return;
  deps_.session->sendCancelModeratorControl();
  endPush();
}

void FilePushFlow::handleFilePushGranted(uint64_t push) {
  // A further reply to the same request must not start a second push.
  if (push != push_ || state_ != State::AskingPermission) return;
  // Set before the next request goes out, so that its answer finds the state it checks for.
  state_ = State::AskingEndpoint;
  getFTPService(push);
}

// ---- endpoint -----------------------------------------------------------------------------------

void FilePushFlow::getFTPService(uint64_t push) {
  const ToMain toMain = toMainQueue();
  deps_.session->requestSocketType(SessionRequestFileAnnounce, [toMain, push](int64_t r) {
    toMain([push, r](FilePushFlow& f) { f.handleFileAnnounceResult(push, r); });
  });
}

void FilePushFlow::handleFileAnnounceResult(uint64_t push, int64_t result) {
  if (push != push_ || state_ != State::AskingEndpoint) return;
  // A refused announce or setup ends the push without a toast; only an endpoint that was delivered
  // but is unusable goes through failPush(). FILE_SETUP is not sent until FILE_ANNOUNCE has
  // succeeded.
  if (result != SessionResultSuccess) {
    endPush();
    return;
  }
  const ToMain toMain = toMainQueue();
  deps_.session->requestSocketType(SessionRequestFileSetup, [toMain, push](int64_t r) {
    toMain([push, r](FilePushFlow& f) { f.handleFileSetupResult(push, r); });
  });
}

void FilePushFlow::handleFileSetupResult(uint64_t push, int64_t result) {
  if (push != push_ || state_ != State::AskingEndpoint) return;
  if (result != SessionResultSuccess) {
    endPush();
    return;
  }
  const NetServiceInfo& info = deps_.session->info();
  // Tested before the open panel appears, so the user is not asked to choose a file that could not
  // be sent, for example with port text "0" or "70000".
  if (info.ftpIp().empty() || !FTPPush::validPort(info.ftpPort())) {
    LOG_WARN("FTP-- the receiver's FTP endpoint is not usable (port text of {} bytes)", info.ftpPort().size());
    failPush();
    return;
  }
  doPushFile(push);
}

// ---- picking, copying, uploading ----------------------------------------------------------------

void FilePushFlow::doPushFile(uint64_t push) {
  auto v = view();
  if (!v) {
    endPush();
    return;
  }
  state_ = State::Picking;
  // Taken before the panel opens, so time spent choosing a file counts as a running push too.
  running_ = deps_.activity->pushStarted();
  const ToMain toMain = toMainQueue();
  v->pickFile(kFilePushFileTypes, [toMain, push](std::optional<std::string> path) {
    toMain([push, path](FilePushFlow& f) { f.handlePicked(push, path); });
  });
}

void FilePushFlow::handlePicked(uint64_t push, std::optional<std::string> path) {
  if (push != push_ || state_ != State::Picking) return;
  if (!path || path->empty()) {
    endPush();
    return;
  }
  // Set before the copy starts: the sheet's button already works while copying, and handleCopied()
  // then finds the state changed and does not start the upload.
  state_ = State::Uploading;
  const ToMain toMain = toMainQueue();
  if (auto v = view()) {
    v->showUploadSheet("uploading", "uploadCancel", [toMain, push](int64_t code) {
      toMain([push, code](FilePushFlow& f) { f.handleUploadSheetEnded(push, code); });
    });
  }
  const std::string picked = lastPathComponent(*path);
  LOG_INFO("FTP-- pathName:{}", text::stripControlCharacters(picked));
  pushName_ = cleanPushName(picked);
  copy_.reset();
  const std::filesystem::path folder = deps_.copyFolder;
  const std::string name = pushName_;
  LOG_INFO("FTP-- pathUrl:{}", (folder / name).string());
  const std::string source = *path;
  // The block works on its own copies of source, folder and name, because the flow's members
  // belong to the main queue and may change or vanish while the file is copied.
  deps_.copyQueue->async([toMain, push, source, folder, name] {
    int error = 0;
    auto copy = copyForPush(source, folder, name, &error);
    toMain([push, copy, error](FilePushFlow& f) { f.handleCopied(push, copy, error); });
  });
}

std::string FilePushFlow::uploadTarget() const {
  const NetServiceInfo& info = deps_.session->info();
  // Address, directory, remote name and user together identify where the bytes went. The password
  // is left out, so a changed password alone does not prevent resuming.
  return info.ftpIp() + ":" + info.ftpPort() + "\n" + info.ftpPath() + "\n" + pushName_ + "\n" + info.ftpName();
}

void FilePushFlow::handleCopied(uint64_t push, std::optional<PushedCopy> copy, int error) {
  if (push != push_ || state_ != State::Uploading) return;  // cancelled meanwhile
  if (!copy) {
    LOG_INFO("FTP-- NSFileManager error:{}", error);
    failPush();
    return;
  }
  copy_ = copy;
  // Kept as it is now, since the session state may hold another endpoint by the time the upload is
  // cancelled or fails.
  target_ = uploadTarget();
  // Both parts must match. After a.pdf was interrupted, choosing b.pdf starts from the beginning,
  // and so does a.pdf sent to another directory, because continuing there would join bytes of
  // different files.
  const bool resume = interrupted_ && interrupted_->source == copy->source && interrupted_->target == target_;
  LOG_INFO("FTP-- 开始连接FTP{}", resume ? " (resuming)" : "");
  const ToMain toMain = toMainQueue();
  deps_.uploader->upload(
      copy->path.string(), resume,
      [toMain, push](float fraction) {
        toMain([push, fraction](FilePushFlow& f) { f.handlePushProgress(push, fraction); });
      },
      [toMain, push] {
        toMain([push](FilePushFlow& f) { f.handlePushSucceeded(push); });
      },
      [toMain, push](int64_t code) {
        toMain([push, code](FilePushFlow& f) { f.handlePushFailed(push, code); });
      });
}

void FilePushFlow::handleUploadSheetEnded(uint64_t push, int64_t returnCode) {
  if (push != push_ || state_ != State::Uploading) return;
  if (returnCode == kSheetCancelButton) {
    deps_.consoleLine("取消上传");
    deps_.uploader->cancel();
    // Must come before endPush(), which clears copy_. When the cancel arrives during copying there
    // is no copy yet, nothing has reached the server, and an older interruption stays recorded.
    if (copy_) interrupted_ = Interrupted{copy_->source, target_};
    endPush();
  } else if (returnCode != kSheetSecondButton) {
    deps_.consoleLine("else");
  }
}

void FilePushFlow::handlePushProgress(uint64_t push, float fraction) {
  if (push != push_ || state_ != State::Uploading) return;
  if (auto v = view()) v->setUploadSheetText(uploadProgressText(deps_.localize("uploadProgress"), fraction));
}

void FilePushFlow::handlePushSucceeded(uint64_t push) {
  if (push != push_ || state_ != State::Uploading) return;
  if (auto v = view()) {
    v->showInfo("uploaded");
    v->closeUploadSheet();
  }
  interrupted_.reset();
  NetServiceInfo& info = deps_.session->info();
  // Set before FILE_PLAY is requested, because that request works on this session state. With
  // directory "docs" and name "a.pdf" the path is "docs/a.pdf".
  info.setOpenPath(info.ftpPath() + "/" + pushName_);
  openFTPFile();
  endPush();
}

void FilePushFlow::handlePushFailed(uint64_t push, int64_t code) {
  if (push != push_ || state_ != State::Uploading) return;
  LOG_INFO("FTP-- upload failed with {}", code);
  // Recorded before failPush(), whose endPush() clears copy_; the next push of the same file to
  // the same target can then resume.
  if (copy_) interrupted_ = Interrupted{copy_->source, target_};
  failPush();
}

void FilePushFlow::openFTPFile() {
  // The answer is ignored: the upload is complete whether or not the receiver opens the file.
  deps_.session->requestSocketType(SessionRequestFilePlay, [](int64_t) {});
}

void FilePushFlow::failPush() {
  if (auto v = view()) {
    v->showInfo("file_uploaded_failed");
    // An unusable endpoint also leads here, before any sheet was shown. The check needs the state
    // from before endPush() resets it.
    if (state_ == State::Uploading) v->closeUploadSheet();
  }
  endPush();
}

void FilePushFlow::endPush() {
  // push_ keeps its value; the Idle state is what makes the later handlers drop reports still on
  // their way. Releasing the token may post the blocks waiting for the push's end.
  state_ = State::Idle;
  copy_.reset();
  running_.reset();
}

}  // namespace pivra::ftp
