/*
 * Adapts the process's session manager and FTPPush to the narrow ports the flow uses, mostly by
 * forwarding calls. Both adapters hold plain references and own nothing, so the manager and the
 * FTPPush passed in must outlive them. The real work is in translation: a local path becomes a
 * file URL, and FTPPush's result and optional error shrink to a bare success call or an error
 * code.
 */
#include "Utils/FTPManager/FilePushPorts.h"

#include "Socket/RTSPSocketServeManager/TCPSocketRequest.h"
#include "Utils/FTPManager/FTPPush.h"
#include "protocol/TCPProtocolManager.h"

namespace pivra::ftp {

namespace {

class ManagerSessionPort final : public FilePushSessionPort {
 public:
  explicit ManagerSessionPort(TCPProtocolManager& m) : m_(m) {}
  void severChangeModeratorControlReady(Block block) override { m_.severChangeModeratorControlReady(std::move(block)); }
  void requestSocketTypeModeratorControlFilePush(Block granted) override {
    m_.requestSocketTypeModeratorControlFilePush(std::move(granted));
  }
  void sendCancelModeratorControl() override { m_.sendCancelModeratorControl(); }
  void requestSocketType(int64_t type, ResultBlock block) override {
    // Passes the same session state that info() returns, so values the flow sets there beforehand
    // are in the object this request is given.
    TCPSocketRequest::requestSocketTypeInfoStatusType(type, m_.netServiceInfo(), std::move(block));
  }
  NetServiceInfo& info() override { return m_.netServiceInfo(); }

 private:
  TCPProtocolManager& m_;
};

class FTPPushUploader final : public FilePushUploader {
 public:
  explicit FTPPushUploader(FTPPush& p) : p_(p) {}
  void upload(const std::string& localPath, bool resume, std::function<void(float)> progress,
              std::function<void()> success, std::function<void(int64_t)> fail) override {
    // FTPPush decodes what it is given, so the plain path is escaped first; unescaped, a "%" in a
    // file name would be read as the start of an escape.
    p_.uploadWithftpUrlProgressBlockUploadSuccessUploadFail(
        FTPPush::fileURLWithPath(localPath), std::move(progress),
        [success](const QZTFtpRequest::Result&, const std::optional<QZTFtpRequest::Error>&) {
          if (success) success();
        },
        [fail](const QZTFtpRequest::Result&, const std::optional<QZTFtpRequest::Error>& e) {
          // A failure reported without an error object is passed on as code 0.
          if (fail) fail(e ? e->code : 0);
        },
        resume);
  }
  void cancel() override { p_.cancelPush(); }

 private:
  FTPPush& p_;
};

}  // namespace

std::shared_ptr<FilePushSessionPort> makeFilePushSessionPort(TCPProtocolManager* manager) {
  // A null pointer selects the shared manager; tests can pass their own.
  return std::make_shared<ManagerSessionPort>(manager ? *manager : TCPProtocolManager::sharedManager());
}

std::shared_ptr<FilePushUploader> makeFTPPushUploader(FTPPush* push) {
  return std::make_shared<FTPPushUploader>(push ? *push : FTPPush::sharedInstance());
}

}  // namespace pivra::ftp
