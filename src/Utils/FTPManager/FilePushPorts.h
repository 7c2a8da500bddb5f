#pragma once
// What the file push needs of its neighbours, kept narrow so the whole push can run against the
// real session manager and FTP client in tests with a recording view: the session manager and
// request dispatcher, the uploader, and the connected screen's view. make...() adapt the
// process's own.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace pivra {
class NetServiceInfo;
class TCPProtocolManager;
}  // namespace pivra

namespace pivra::ftp {

class FTPPush;

// The session manager and the dispatcher as the push uses them. Blocks run on the session
// channel's delegate queue (or at once on the caller's, as the manager says).
class FilePushSessionPort {
 public:
  using Block = std::function<void()>;
  using ResultBlock = std::function<void(int64_t)>;
  virtual ~FilePushSessionPort() = default;
  virtual void severChangeModeratorControlReady(Block block) = 0;
  virtual void requestSocketTypeModeratorControlFilePush(Block granted) = 0;
  virtual void sendCancelModeratorControl() = 0;
  // TCPSocketRequest::requestSocketTypeInfoStatusType on this session's state.
  virtual void requestSocketType(int64_t type, ResultBlock block) = 0;
  virtual NetServiceInfo& info() = 0;
};
// Over a session manager (the process's one when null) and its session state.
std::shared_ptr<FilePushSessionPort> makeFilePushSessionPort(TCPProtocolManager* manager = nullptr);

// The upload of the pushed copy. The blocks may run on any thread; a cancelled upload calls
// neither `success` nor `fail`.
class FilePushUploader {
 public:
  virtual ~FilePushUploader() = default;
  virtual void upload(const std::string& localPath, bool resume, std::function<void(float)> progress,
                      std::function<void()> success, std::function<void(int64_t code)> fail) = 0;
  virtual void cancel() = 0;
};
// Over FTPPush (the process's one when null).
std::shared_ptr<FilePushUploader> makeFTPPushUploader(FTPPush* push = nullptr);

// The connected screen as the push drives it. Every call comes on the main queue; texts are
// localisation keys unless said otherwise.
class FilePushView {
 public:
  virtual ~FilePushView() = default;
  virtual void hideLoading() = 0;
  // The approval-wait overlay; `finished` gets YES when the user cancelled the wait, NO when it
  // was closed by hideApprovalWait().
  virtual void showApprovalWait(const std::string& titleKey, std::function<void(bool cancelled)> finished) = 0;
  virtual void hideApprovalWait() = 0;
  virtual void showInfo(const std::string& key) = 0;  // a toast
  // The open panel, modal, files only, of these types; `picked` runs once on the main queue with
  // the chosen file's path, or with nothing when the panel was closed otherwise.
  virtual void pickFile(const std::vector<std::string>& fileTypes,
                        std::function<void(std::optional<std::string> path)> picked) = 0;
  // The progress sheet (window-modal): a message and one button. `ended` runs with the button's
  // return code (1000) when the user closes it with the button, never after closeUploadSheet().
  virtual void showUploadSheet(const std::string& messageKey, const std::string& buttonKey,
                               std::function<void(int64_t returnCode)> ended) = 0;
  // The sheet's informative text, already composed ("Uploaded 46%").
  virtual void setUploadSheetText(const std::string& text) = 0;
  virtual void closeUploadSheet() = 0;
};

}  // namespace pivra::ftp
