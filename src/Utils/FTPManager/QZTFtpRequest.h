#pragma once
// The application's own FTP client (RFC 959, with SIZE from RFC 3659). Its one job is to upload
// one local file to the receiver's FTP server for a file push, with the address, directory and
// credentials the receiver hands out for that push. It keeps the command connection logged in
// between uploads (and logs in again when the server or the credentials change) and moves the
// file over a passive-mode data connection to the command connection's own host.
//
// Queues: operations run one at a time on the serial queue "ftp.command.queue", each waiting
// there for the reply to the command it sent; the command connection's events are read on
// "QZTFtpRequest.command" and the data connection is fed on "QZTFtpRequest.data".
// The setters, upload...() and quit() may be called from any thread and return at once.
// The progress block runs on the data queue, the completion on the operation queue; callers
// move to the main queue themselves.
//
// Completion: every upload completes exactly once, with no error on success, unless quit()
// cancelled it: a cancelled upload reports nothing at all. A success means the server accepted
// the whole file (226 or 250 after the data connection was closed).
//
// The password is sent in PASS and nowhere else: it is never logged (PASS is logged without
// it), never part of an error text (a reply that echoes it is scrubbed) or of serversPath().

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "Utils/FTPManager/FtpProtocol.h"
#include "Utils/FTPManager/FtpServerPath.h"
#include "platform/dispatch/dispatch.h"

namespace pivra::ftp {

class FtpSocket;
class FtpDataTransfer;

// Codes of the failures the client makes itself (the server's own replies keep their codes).
enum FtpErrorCode : int64_t {
  FtpErrorTransferInterrupted = 226,  // "transfer interrupted": fewer bytes went than the file holds
  FtpErrorTimeout = 600,              // "operation timeout": no reply (or no progress) in time
  FtpErrorConnect = 601,              // "connect error": the command connection failed or closed
  FtpErrorInvalidArgument = 602,      // "invalid argument": bad server path, port, or CR/LF/NUL in an argument
  FtpErrorDataConnect = 603,          // "data connect error": the data connection could not be opened
  FtpErrorLocalFile = 604,            // "local file error": the local file cannot be read
  FtpErrorBadReply = 605,             // "bad reply": a 227 without a usable address, or an overlong reply
};

struct FtpTimeouts {
  dispatch::Duration welcome = std::chrono::seconds(200);  // connecting and the server's welcome
  // Each reply (preliminary 1xx replies do not extend the wait); the data connection's connect;
  // a transfer during which no byte could be sent.
  dispatch::Duration reply = std::chrono::seconds(30);
};

class QZTFtpRequest : public std::enable_shared_from_this<QZTFtpRequest> {
  struct Token {};

 public:
  using Result = std::optional<std::string>;
  struct Error {
    int64_t code = 0;
    std::string text;
  };
  using ProgressBlock = std::function<void(uint64_t bytesDone, float fraction)>;
  using CompleteBlock = std::function<void(const Result& result, const std::optional<Error>& error)>;

  using Timeouts = FtpTimeouts;

  // The one client of the process, made on the first call, never destroyed.
  static QZTFtpRequest& shared();
  // A client of its own (tests, with short time-outs).
  static std::shared_ptr<QZTFtpRequest> create(Timeouts timeouts = {});
  QZTFtpRequest(Token, Timeouts timeouts);
  ~QZTFtpRequest();
  QZTFtpRequest(const QZTFtpRequest&) = delete;
  QZTFtpRequest& operator=(const QZTFtpRequest&) = delete;

  // ---- what the next upload uses -----------------------------------------------------------
  void setFtpUser(std::string user);
  void setFtpPassword(std::string password);
  void setLocalPath(std::string path);
  // Host ":" port "/" directories "/" file name, optionally "ftp://" and percent escapes. A path
  // that does not split (see splitServerPath) makes the next upload fail with 602.
  void setServersPath(const std::string& path);
  std::string ftpUser() const;
  std::string localPath() const;
  std::string serversPath() const;  // percent-decoded; empty when the path did not split

  // ---- operations --------------------------------------------------------------------------
  // Uploads the local file to the server path: operation 8 when `resume` (the remote file is
  // continued from its size when 0 < that size < the local size, else stored anew), else 7.
  void uploadProgressComplete(bool resume, ProgressBlock progress, CompleteBlock complete);
  // Cancels every upload started so far without a report, closes the data connection and
  // sends QUIT; the next upload logs in anew.
  void quit();

  // ---- state, for logs and tests (each read is whole) ---------------------------------------
  bool isLogin() const;
  int64_t ctype() const;
  int64_t csmsg() const;
  std::string host() const;
  uint16_t port() const;
  std::string diskPath() const;
  std::string fileName() const;
  std::string dataHost() const;
  uint16_t dataPort() const;
  uint64_t fsize() const;
  uint64_t tsize() const;
  const dispatch::QueuePtr& operationQueue() const { return squeue_; }

 private:
  struct Operation;
  using OperationPtr = std::shared_ptr<Operation>;
  enum class Wait { Ready, Timeout, Cancelled };

  void qzt_operate(const OperationPtr& op);
  bool prepare(const OperationPtr& op);
  bool login(const OperationPtr& op);
  bool runCommands(const OperationPtr& op);
  bool transfer(const OperationPtr& op);
  bool send(const OperationPtr& op, int64_t command);
  // The next reply to the awaited command; false when the operation failed (reported, with
  // `timeoutCode` when the deadline passed) or was cancelled.
  bool awaitReply(const OperationPtr& op, std::chrono::steady_clock::time_point deadline, FtpReply& reply,
                  int64_t timeoutCode = FtpErrorTimeout);
  bool accept(const OperationPtr& op, int64_t command, const FtpReply& reply);
  Wait waitFor(const OperationPtr& op, std::chrono::steady_clock::time_point deadline,
               const std::function<bool()>& ready, std::unique_lock<std::mutex>& lock);
  bool cancelled(const OperationPtr& op) const;  // with the lock held
  void fail(const OperationPtr& op, int64_t code, const std::string& text);
  void complete(const OperationPtr& op, const Result& result, const std::optional<Error>& error);

  void commandBytes(uint64_t connection, const uint8_t* bytes, size_t size);
  void commandClosed(uint64_t connection, int error);
  void transferProgress(const OperationPtr& op, uint64_t done);
  void transferEnded(const OperationPtr& op, bool interrupted);
  void dataConnected(const OperationPtr& op, int error);
  std::chrono::steady_clock::time_point after(dispatch::Duration d) const;

  void endStream();     // the data connection and the transfer closed, counters cleared
  void endClean();      // fsize and tsize 0
  void endCFStream();   // the command connection closed, not logged in
  std::string forLog(const std::string& text) const;  // redacted, the password scrubbed

  const Timeouts timeouts_;
  const dispatch::QueuePtr squeue_;     // "ftp.command.queue"
  const dispatch::QueuePtr comQueue_;   // "QZTFtpRequest.command"
  const dispatch::QueuePtr dataQueue_;  // "QZTFtpRequest.data"

  mutable std::mutex m_;
  std::condition_variable cv_;

  // Settings for the next upload. The password has a lock of its own, so that any log line can
  // be scrubbed of it whatever else is held.
  mutable std::mutex secretMutex_;
  std::string ftpPassword_;
  std::string ftpUser_;
  std::string localPath_;
  std::string serversPath_;
  std::optional<FtpServerPath> path_;

  // The command connection.
  std::shared_ptr<FtpSocket> commandSocket_;
  uint64_t commandId_ = 0;
  std::optional<int> commandConnect_;  // connect outcome of the current connection
  bool commandClosed_ = true;
  bool commandBadReply_ = false;  // the reader gave up on an overlong reply
  bool isLogin_ = false;
  std::string loginHost_;
  uint16_t loginPort_ = 0;
  std::string loginUser_;
  std::string loginPassword_;
  int64_t csmsg_ = FtpCommandNone;
  std::deque<FtpReply> replies_;

  // The running operation and its data connection.
  int64_t ctype_ = 0;
  uint64_t lastOperation_ = 0;
  uint64_t cancelledThrough_ = 0;
  std::string host_;
  uint16_t port_ = 0;
  std::string diskPath_;
  std::string fileName_;
  std::string dataHost_;
  uint16_t dataPort_ = 0;
  uint64_t fsize_ = 0;
  uint64_t tsize_ = 0;
  std::shared_ptr<FtpDataTransfer> transfer_;
  std::optional<int> dataConnect_;
  bool dataEnded_ = false;
  bool dataInterrupted_ = false;
  std::chrono::steady_clock::time_point lastDataMove_{};  // the transfer last took bytes
};

}  // namespace pivra::ftp
