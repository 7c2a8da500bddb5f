#pragma once
// The connected screen's file push without its widgets: the receiver's permission (moderator
// control type 5, under the approval-wait overlay while the receiver asks to wait), FILE_ANNOUNCE
// and FILE_SETUP for the FTP endpoint, the open panel, the pushed copy in ~/tmp, the upload with
// its progress sheet, and FILE_PLAY naming the uploaded file. The screen creates one flow, calls
// clickFilePush() from its button and shows what the view port asks for.
//
// Queues: clickFilePush() and every view call run on the main queue; the session's and the
// uploader's blocks move there first. Blocks hold the flow weakly.
//
// One push at a time: a click while a file is being picked or uploaded is ignored. A click
// while the permission or the endpoint is still being asked starts over (their answers may
// never come; the newest request is the one whose answers count).
// An upload ends in exactly one of: the "uploaded" toast and FILE_PLAY, the
// "file_uploaded_failed" toast (no FILE_PLAY), or the user's cancel (no toast, no FILE_PLAY).

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Utils/FTPManager/FilePushActivity.h"
#include "Utils/FTPManager/FilePushPorts.h"
#include "Utils/FTPManager/PushedFileCopy.h"
#include "platform/dispatch/dispatch.h"

namespace pivra::ftp {

// The open panel's file types, in this order.
extern const std::vector<std::string> kFilePushFileTypes;
// The sheet's informative text: the prefix, the fraction times 100 without decimals, and "%".
std::string uploadProgressText(std::string_view prefix, float fraction);

class FilePushFlow : public std::enable_shared_from_this<FilePushFlow> {
  struct Token {};

 public:
  enum class State { Idle, AskingPermission, AskingEndpoint, Picking, Uploading };

  struct Dependencies {
    std::shared_ptr<FilePushSessionPort> session;  // null: the process's session manager
    std::shared_ptr<FilePushUploader> uploader;    // null: FTPPush's one instance
    dispatch::QueuePtr mainQueue;                  // null: the main queue
    dispatch::QueuePtr copyQueue;                  // null: the global queue (the copy may be large)
    std::filesystem::path copyFolder;              // empty: ~/tmp
    std::function<std::string(std::string_view key)> localize;  // null: LocalizedString
    std::function<void(const std::string&)> consoleLine;        // null: the log, at Info
    // Told while a file is picked, copied or uploaded (null: the process's).
    FilePushActivity* activity = nullptr;
  };

  static std::shared_ptr<FilePushFlow> create(std::weak_ptr<FilePushView> view, Dependencies deps);
  static std::shared_ptr<FilePushFlow> create(std::weak_ptr<FilePushView> view);
  FilePushFlow(Token, std::weak_ptr<FilePushView> view, Dependencies deps);
  // An upload still running is stopped: nobody would be left to show or end it.
  ~FilePushFlow();

  // The file-push button (main queue).
  void clickFilePush();
  State state() const { return state_; }  // main queue

 private:
  // `answer`: the ModeratorControlAnswer of the reply that ran the ready block.
  void handleFilePushPermission(uint64_t push, int64_t answer);
  void handleFilePushGranted(uint64_t push);
  void handleApprovalWaitCancelled(uint64_t push, bool cancelled);
  void getFTPService(uint64_t push);
  void handleFileAnnounceResult(uint64_t push, int64_t result);
  void handleFileSetupResult(uint64_t push, int64_t result);
  void doPushFile(uint64_t push);
  void handlePicked(uint64_t push, std::optional<std::string> path);
  void handleCopied(uint64_t push, std::optional<PushedCopy> copy, int error);
  void handleUploadSheetEnded(uint64_t push, int64_t returnCode);
  void handlePushProgress(uint64_t push, float fraction);
  void handlePushSucceeded(uint64_t push);
  void handlePushFailed(uint64_t push, int64_t code);
  void openFTPFile();
  void endPush();
  void failPush();
  // Runs `f` on the main queue with the flow, when it is still there. It holds the flow only
  // weakly until then, so no other thread ever owns it: its last owner lets it go on the main
  // queue, and the destructor that stops a running upload runs there, when the screen goes.
  struct ToMain {
    std::weak_ptr<FilePushFlow> weak;
    dispatch::QueuePtr queue;
    void operator()(std::function<void(FilePushFlow&)> f) const;
  };
  ToMain toMainQueue() { return {weak_from_this(), deps_.mainQueue}; }
  std::string uploadTarget() const;
  std::shared_ptr<FilePushView> view() const { return view_.lock(); }

  const std::weak_ptr<FilePushView> view_;
  Dependencies deps_;

  // Main queue only.
  State state_ = State::Idle;
  FilePushActivity::Running running_;  // from the open panel to the push's end
  uint64_t push_ = 0;  // the current push; answers for earlier ones are dropped
  std::string pushName_;
  std::optional<PushedCopy> copy_;
  std::string target_;
  // The last upload that did not finish: resumed only for a copy of the very same file to the
  // same place.
  struct Interrupted {
    FileIdentity source;
    std::string target;
  };
  std::optional<Interrupted> interrupted_;
};

}  // namespace pivra::ftp
