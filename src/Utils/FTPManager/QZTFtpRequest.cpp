/*
 * Uploads one local file at a time over FTP in passive mode, keeping the command connection logged
 * in for the next upload where it can. uploadProgressComplete() freezes the settings into an
 * Operation and queues it; qzt_operate() then takes it through prepare(), login(), runCommands()
 * and transfer(). These steps block on cv_, while socket and transfer events store their outcome
 * under m_ and wake them. A step that returns false has already reported the error through fail(),
 * or the upload was cancelled. quit() cancels by operation number, and a connection number keeps
 * late events of an old command socket out.
 */
#include "Utils/FTPManager/QZTFtpRequest.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "Utils/FTPManager/FtpDataTransfer.h"
#include "Utils/FTPManager/FtpSocket.h"
#include "platform/log/log.h"

namespace pivra::ftp {

using Clock = std::chrono::steady_clock;

namespace {

const char* errorText(int64_t code) {
  switch (code) {
    case FtpErrorTransferInterrupted: return "transfer interrupted";
    case FtpErrorTimeout: return "operation timeout";
    case FtpErrorConnect: return "connect error";
    case FtpErrorInvalidArgument: return "invalid argument";
    case FtpErrorDataConnect: return "data connect error";
    case FtpErrorLocalFile: return "local file error";
    case FtpErrorBadReply: return "bad reply";
    default: return "";
  }
}

// For the log only: a reply of several lines becomes one text, which forLog() then puts on a
// single line.
std::string joinLines(const FtpReply& r) {
  std::string out;
  for (const auto& l : r.lines) {
    if (!out.empty()) out += "\n";
    out += l;
  }
  return out;
}

}  // namespace

// One upload: what it was started with, and the local file it sends.
struct QZTFtpRequest::Operation {
  uint64_t id = 0;
  int64_t type = FtpOperationUpload;
  ProgressBlock progress;
  CompleteBlock complete;
  std::string user;
  std::string password;
  std::string localPath;
  // Empty when the server path did not split; prepare() then refuses the upload.
  std::optional<FtpServerPath> path;
  FtpCommandArguments args;
  // Owned here from prepare() until transfer() hands it to the data transfer; -1 means there is
  // nothing to close.
  int fileFd = -1;
  uint64_t total = 0;
  // Size the server gave for SIZE, 0 when it has no such file or was not asked.
  uint64_t remoteSize = 0;
  PassiveAddress passive;
  bool finished = false;  // completion delivered (under the client's lock)

  // Closes the file when the upload ended before the transfer took it over.
  ~Operation() {
    if (fileFd >= 0) ::close(fileFd);
  }
};

// ---- construction -------------------------------------------------------------------------------

QZTFtpRequest& QZTFtpRequest::shared() {
  // Kept for the life of the process, so its queues never wait at exit; held by a static so
  // the leak checker sees it kept, not lost.
  static std::shared_ptr<QZTFtpRequest>* keep = new std::shared_ptr<QZTFtpRequest>(create());
  return **keep;
}

// The client has to be owned by a shared_ptr, as its methods call shared_from_this() and
// weak_from_this().
std::shared_ptr<QZTFtpRequest> QZTFtpRequest::create(Timeouts timeouts) {
  return std::make_shared<QZTFtpRequest>(Token{}, timeouts);
}

// An upload blocks squeue_ while it waits, so the command and data connections get queues of their
// own; events delivered on squeue_ could never wake it.
QZTFtpRequest::QZTFtpRequest(Token, Timeouts timeouts)
    : timeouts_(timeouts),
      squeue_(dispatch::createSerialQueue("ftp.command.queue")),
      comQueue_(dispatch::createSerialQueue("QZTFtpRequest.command")),
      dataQueue_(dispatch::createSerialQueue("QZTFtpRequest.data")) {}

// Event handlers hold only weak pointers, so an open connection does not keep the client from
// getting here.
QZTFtpRequest::~QZTFtpRequest() {
  if (commandSocket_) commandSocket_->close();
}

// ---- settings -----------------------------------------------------------------------------------

void QZTFtpRequest::setFtpUser(std::string user) {
  std::lock_guard<std::mutex> lock(m_);
  ftpUser_ = std::move(user);
}

void QZTFtpRequest::setFtpPassword(std::string password) {
  // The password has its own mutex, which lets forLog() read it without m_. Where both are needed,
  // m_ is taken first.
  std::lock_guard<std::mutex> lock(secretMutex_);
  ftpPassword_ = std::move(password);
}

void QZTFtpRequest::setLocalPath(std::string path) {
  std::lock_guard<std::mutex> lock(m_);
  localPath_ = std::move(path);
}

void QZTFtpRequest::setServersPath(const std::string& path) {
  auto split = splitServerPath(path);
  std::string user;
  {
    std::lock_guard<std::mutex> lock(m_);
    // A path that does not split also clears the former one, so the next upload fails rather than
    // going to the old place.
    path_ = split;
    serversPath_ = split ? split->decoded : std::string();
    user = ftpUser_;
  }
  if (!split) {
    // The text may hold anything the peer sent; only its length is logged.
    LOG_WARN("FTP-- server path of {} bytes does not split into host, port and file", path.size());
    return;
  }
  LOG_INFO("FTP-- host:{} port:{} fileName:{} diskPath:{} user:{}", split->host, split->port, forLog(split->fileName),
           forLog(split->diskPath), forLog(user));
}

// The getters return copies taken under m_, because the queues change these fields while an upload
// runs.
std::string QZTFtpRequest::ftpUser() const {
  std::lock_guard<std::mutex> lock(m_);
  return ftpUser_;
}
std::string QZTFtpRequest::localPath() const {
  std::lock_guard<std::mutex> lock(m_);
  return localPath_;
}
std::string QZTFtpRequest::serversPath() const {
  std::lock_guard<std::mutex> lock(m_);
  return serversPath_;
}
bool QZTFtpRequest::isLogin() const {
  std::lock_guard<std::mutex> lock(m_);
  return isLogin_;
}
// Kind of the upload asked for last, set when it is queued and not when it starts.
int64_t QZTFtpRequest::ctype() const {
  std::lock_guard<std::mutex> lock(m_);
  return ctype_;
}
// The command now in progress. It decides what the receive handler does with a reply: queue it,
// drop it, or close after QUIT.
int64_t QZTFtpRequest::csmsg() const {
  std::lock_guard<std::mutex> lock(m_);
  return csmsg_;
}
std::string QZTFtpRequest::host() const {
  std::lock_guard<std::mutex> lock(m_);
  return host_;
}
uint16_t QZTFtpRequest::port() const {
  std::lock_guard<std::mutex> lock(m_);
  return port_;
}
std::string QZTFtpRequest::diskPath() const {
  std::lock_guard<std::mutex> lock(m_);
  return diskPath_;
}
std::string QZTFtpRequest::fileName() const {
  std::lock_guard<std::mutex> lock(m_);
  return fileName_;
}
std::string QZTFtpRequest::dataHost() const {
  std::lock_guard<std::mutex> lock(m_);
  return dataHost_;
}
uint16_t QZTFtpRequest::dataPort() const {
  std::lock_guard<std::mutex> lock(m_);
  return dataPort_;
}
// Position reached in the whole file, so a resumed upload starts at its offset and not at 0.
// endClean() sets it back to 0.
uint64_t QZTFtpRequest::fsize() const {
  std::lock_guard<std::mutex> lock(m_);
  return fsize_;
}
uint64_t QZTFtpRequest::tsize() const {
  std::lock_guard<std::mutex> lock(m_);
  return tsize_;
}

// Must not be called with secretMutex_ held, as it locks it to copy the password.
std::string QZTFtpRequest::forLog(const std::string& text) const {
  std::string out = log::redact(text);
  // A peer's text never starts a log line of its own.
  for (auto& c : out) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = ' ';
  }
  std::string password;
  {
    std::lock_guard<std::mutex> lock(secretMutex_);
    password = ftpPassword_;
  }
  // An empty password would be found at every position.
  if (password.empty()) return out;
  // The search goes on behind the six stars just written. With the password "*" it would otherwise
  // find its own replacement over and over.
  for (size_t p = out.find(password); p != std::string::npos; p = out.find(password, p + 6)) {
    out.replace(p, password.size(), "******");
  }
  return out;
}

std::chrono::steady_clock::time_point QZTFtpRequest::after(dispatch::Duration d) const {
  return Clock::now() + std::chrono::duration_cast<Clock::duration>(d);
}

// ---- operations ---------------------------------------------------------------------------------

void QZTFtpRequest::uploadProgressComplete(bool resume, ProgressBlock progress, CompleteBlock complete) {
  auto op = std::make_shared<Operation>();
  op->type = resume ? FtpOperationResumedUpload : FtpOperationUpload;
  op->progress = std::move(progress);
  op->complete = std::move(complete);
  {
    std::lock_guard<std::mutex> lock(m_);
    // Numbers rise in the order of the calls, which is what lets quit() cancel everything up to a
    // given one.
    op->id = ++lastOperation_;
    op->user = ftpUser_;
    std::lock_guard<std::mutex> secret(secretMutex_);
    op->password = ftpPassword_;
    op->localPath = localPath_;
    op->path = path_;
    ctype_ = op->type;
  }
  // Keeps the client alive until the queued upload has run.
  auto self = shared_from_this();
  squeue_->async([self, op] { self->qzt_operate(op); });
}

// Needs m_ held. If uploads 1 to 3 were asked for when quit() came, cancelledThrough_ is 3, so
// these three stop and a later number 4 runs.
bool QZTFtpRequest::cancelled(const OperationPtr& op) const { return op->id <= cancelledThrough_; }

// Runs on squeue_ and blocks it until the upload is over, so the next one starts only then.
void QZTFtpRequest::qzt_operate(const OperationPtr& op) {
  {
    std::lock_guard<std::mutex> lock(m_);
    if (cancelled(op)) return;
  }
  if (!prepare(op)) return;
  bool reuse = false;
  {
    std::lock_guard<std::mutex> lock(m_);
    // The old login serves again only for the same server and the same account; any difference
    // needs a new connection.
    reuse = isLogin_ && !commandClosed_ && loginHost_ == op->path->host && loginPort_ == op->path->port &&
            loginUser_ == op->user && loginPassword_ == op->password;
  }
  if ((reuse || login(op)) && runCommands(op)) transfer(op);
  bool wasCancelled = false;
  {
    std::lock_guard<std::mutex> lock(m_);
    wasCancelled = cancelled(op);
  }
  // A data connection made after quit() looked for one is closed here.
  if (wasCancelled) endStream();
}

// Refuses bad input before anything goes over the network, then publishes the figures of this
// upload for the getters.
bool QZTFtpRequest::prepare(const OperationPtr& op) {
  if (!op->path) {
    fail(op, FtpErrorInvalidArgument, errorText(FtpErrorInvalidArgument));
    return false;
  }
  op->args.user = op->user;
  op->args.password = op->password;
  op->args.diskPath = op->path->diskPath;
  op->args.fileName = op->path->fileName;
  // Each value becomes part of one command line, and a line break inside would start a second
  // command.
  for (const auto* a : {&op->args.user, &op->args.password, &op->args.diskPath, &op->args.fileName}) {
    if (!isSafeFtpArgument(*a)) {
      LOG_WARN("FTP-- an argument holds CR, LF or NUL; nothing is sent");
      fail(op, FtpErrorInvalidArgument, errorText(FtpErrorInvalidArgument));
      return false;
    }
  }
  const int fd = ::open(op->localPath.c_str(), O_RDONLY | O_CLOEXEC);
  struct stat st {};
  if (fd < 0 || ::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    const int e = errno;
    if (fd >= 0) ::close(fd);
    LOG_WARN("FTP-- local file cannot be read (errno {})", e);
    fail(op, FtpErrorLocalFile, errorText(FtpErrorLocalFile));
    return false;
  }
  // From here the operation owns the descriptor, and its destructor closes it on an early end.
  op->fileFd = fd;
  op->total = static_cast<uint64_t>(st.st_size);
  std::lock_guard<std::mutex> lock(m_);
  host_ = op->path->host;
  port_ = op->path->port;
  diskPath_ = op->path->diskPath;
  fileName_ = op->path->fileName;
  tsize_ = op->total;
  fsize_ = 0;
  return true;
}

// Drops the old connection, then connects, waits for the welcome and sends USER and PASS. The
// login data is remembered only after the last reply is accepted, for the reuse check in
// qzt_operate().
bool QZTFtpRequest::login(const OperationPtr& op) {
  endCFStream();
  auto reader = std::make_shared<FtpReplyReader>();
  uint64_t id = 0;
  {
    std::lock_guard<std::mutex> lock(m_);
    // Each connection gets a new number; handlers compare theirs with commandId_ and ignore events
    // when it has moved on.
    id = ++commandId_;
    // Empty means no answer yet; the connected event stores 0 or an error.
    commandConnect_.reset();
    commandClosed_ = false;
    commandBadReply_ = false;
    replies_.clear();
    csmsg_ = FtpCommandWelcome;
    isLogin_ = false;
  }
  std::weak_ptr<QZTFtpRequest> weak = weak_from_this();
  FtpSocket::Events ev;
  ev.connected = [weak, id](int error) {
    auto self = weak.lock();
    if (!self) return;
    {
      std::lock_guard<std::mutex> lock(self->m_);
      if (id != self->commandId_) return;
      self->commandConnect_ = error;
      if (error != 0) self->commandClosed_ = true;
    }
    self->cv_.notify_all();
  };
  ev.received = [weak, id, reader](const uint8_t* bytes, size_t size) {
    if (auto self = weak.lock()) {
      // The network may cut a reply anywhere or bring several at once. The reader is shared
      // between calls and keeps an unfinished reply for the next one.
      const auto replies = reader->feed(std::string_view(reinterpret_cast<const char*>(bytes), size));
      for (const auto& r : replies) LOG_INFO("{}", self->forLog(joinLines(r)));
      std::shared_ptr<FtpSocket> quitDone;
      {
        std::lock_guard<std::mutex> lock(self->m_);
        if (id != self->commandId_) return;
        for (const auto& r : replies) {
          // An answer to QUIT closes the connection, whatever it says. With no command in progress
          // a reply is dropped, so that it cannot pass for the answer to a later one.
          if (self->csmsg_ == FtpCommandQUIT) {
            quitDone = self->commandSocket_;
          } else if (self->csmsg_ != FtpCommandNone) {
            self->replies_.push_back(r);
          }
        }
        // After text that is no FTP reply the stream cannot be followed any more, so the
        // connection counts as closed and waiting steps wake up.
        if (reader->failed()) {
          self->commandBadReply_ = true;
          self->commandClosed_ = true;
          self->isLogin_ = false;
          quitDone = self->commandSocket_;
        }
        if (quitDone) {
          self->commandClosed_ = true;
          self->isLogin_ = false;
        }
      }
      self->cv_.notify_all();
      // Closed without m_ held, since commandClosed() locks it.
      if (quitDone) quitDone->close();
    }
  };
  ev.closed = [weak, id](int error) {
    if (auto self = weak.lock()) self->commandClosed(id, error);
  };

  LOG_INFO("FTP--等待");
  int err = 0;
  auto sock = FtpSocket::connect(op->path->host, op->path->port, comQueue_, std::move(ev), {true, 2048}, &err);
  if (!sock) {
    LOG_INFO("FTP--connect error");
    fail(op, FtpErrorConnect, errorText(FtpErrorConnect));
    return false;
  }
  // One deadline for both the connection and the welcome.
  const auto deadline = after(timeouts_.welcome);
  {
    std::unique_lock<std::mutex> lock(m_);
    // Kept only while this connection is still the current one.
    if (id == commandId_) commandSocket_ = sock;
    const Wait w = waitFor(op, deadline, [&] { return commandConnect_.has_value() || commandClosed_; }, lock);
    if (w == Wait::Cancelled) return false;
    if (w == Wait::Timeout || !commandConnect_ || *commandConnect_ != 0) {
      // fail() locks m_ itself, so it has to be released first.
      lock.unlock();
      LOG_INFO("FTP--connect error");
      fail(op, FtpErrorConnect, errorText(FtpErrorConnect));
      return false;
    }
  }
  // The welcome; a 120 ("ready in a moment") comes before it.
  while (true) {
    FtpReply welcome;
    if (!awaitReply(op, deadline, welcome)) return false;
    if (isAcceptedReply(FtpCommandWelcome, welcome.code)) break;
    if (welcome.preliminary()) continue;
    if (!accept(op, FtpCommandWelcome, welcome)) return false;
  }
  for (int64_t command : {FtpCommandUSER, FtpCommandPASS}) {
    if (!send(op, command)) return false;
    LOG_INFO("FTP--等待");
    FtpReply r;
    if (!awaitReply(op, after(timeouts_.reply), r)) return false;
    if (!accept(op, command, r)) return false;
  }
  {
    std::lock_guard<std::mutex> lock(m_);
    // quit() may have come after the last reply; without this check the connection being closed
    // would be marked as logged in.
    if (cancelled(op)) return false;
    isLogin_ = true;
    loginHost_ = op->path->host;
    loginPort_ = op->path->port;
    loginUser_ = op->user;
    loginPassword_ = op->password;
  }
  LOG_INFO("FTP--连接成功");
  return true;
}

// The order matters: TYPE comes before SIZE because a server's size can depend on the transfer
// type, and PASV comes last because transfer() connects to its port right away.
bool QZTFtpRequest::runCommands(const OperationPtr& op) {
  std::vector<int64_t> commands{FtpCommandCWD, FtpCommandTYPE};
  // Only a resumed upload needs to know how much the server has already.
  if (op->type == FtpOperationResumedUpload) commands.push_back(FtpCommandSIZE);
  commands.push_back(FtpCommandPASV);
  for (int64_t command : commands) {
    if (!send(op, command)) return false;
    LOG_INFO("等待");
    FtpReply r;
    if (!awaitReply(op, after(timeouts_.reply), r)) return false;
    if (!accept(op, command, r)) return false;
    if (command == FtpCommandSIZE) {
      // 550: no such file. A size that does not read as a number resumes nothing.
      op->remoteSize = r.code == 213 ? parseSizeReply(r.text).value_or(0) : 0;
    } else if (command == FtpCommandPASV) {
      auto a = parsePassiveReply(r.text);
      if (!a) {
        LOG_WARN("FTP-- 227 without a usable address");
        fail(op, FtpErrorBadReply, errorText(FtpErrorBadReply));
        return false;
      }
      // The address is used once by transfer(); the copies below serve the getters.
      op->passive = *a;
      std::lock_guard<std::mutex> lock(m_);
      dataHost_ = a->host;
      dataPort_ = a->port;
    }
  }
  return true;
}

// Opens the data connection, sends STOR or APPE, hands over the file and waits for its end and for
// the final reply. Only 226 or 250 after an uninterrupted transfer counts as success.
bool QZTFtpRequest::transfer(const OperationPtr& op) {
  // Continue the remote file only when it is a true beginning of ours: more than nothing, less
  // than everything. Anything else is stored anew, so a stale or foreign file is replaced.
  const bool append =
      op->type == FtpOperationResumedUpload && op->remoteSize > 0 && op->remoteSize < op->total;
  // With 1000 bytes in all and 400 on the server, sending goes on at 400 with APPE. With 0, 1000
  // or 1200 there, it starts at 0 with STOR.
  const uint64_t offset = append ? op->remoteSize : 0;

  // The data connection goes to the server we logged in to, whatever address the 227 named.
  std::string host;
  {
    std::lock_guard<std::mutex> lock(m_);
    if (commandSocket_) host = commandSocket_->peerHost();
  }
  if (host.empty()) host = op->path->host;
  if (op->passive.host != host) LOG_INFO("FTP-- passive address {} is not the server's; using {}", op->passive.host, host);
  LOG_INFO("{}, {}", host, op->passive.port);

  std::weak_ptr<QZTFtpRequest> weakSelf = weak_from_this();
  FtpDataTransfer::Hooks hooks;
  hooks.connected = [weakSelf, op](int e) {
    if (auto self = weakSelf.lock()) self->dataConnected(op, e);
  };
  hooks.progress = [weakSelf, op](uint64_t done) {
    if (auto self = weakSelf.lock()) self->transferProgress(op, done);
  };
  hooks.ended = [weakSelf, op](bool interrupted) {
    if (auto self = weakSelf.lock()) self->transferEnded(op, interrupted);
  };
  {
    // Cleared before opening, because the hooks may fire as soon as the connection exists.
    std::lock_guard<std::mutex> lock(m_);
    dataConnect_.reset();
    dataEnded_ = false;
    dataInterrupted_ = false;
  }
  int err = 0;
  auto t = FtpDataTransfer::open(host, op->passive.port, dataQueue_, std::move(hooks), &err);
  if (!t) {
    LOG_INFO("数据端口连接失败。发出错误");
    fail(op, FtpErrorDataConnect, errorText(FtpErrorDataConnect));
    return false;
  }
  {
    std::unique_lock<std::mutex> lock(m_);
    // Stored so that quit() can stop the transfer from another thread.
    transfer_ = t;
    const Wait w = waitFor(op, after(timeouts_.reply), [&] { return dataConnect_.has_value(); }, lock);
    if (w == Wait::Cancelled) return false;
    if (w == Wait::Timeout || *dataConnect_ != 0) {
      lock.unlock();
      LOG_INFO("数据端口连接失败。发出错误");
      fail(op, FtpErrorDataConnect, errorText(FtpErrorDataConnect));
      return false;
    }
  }
  LOG_INFO("数据已连接");

  // The data connection stands before the command is sent, so a refused port leaves the remote
  // file untouched.
  const int64_t command = append ? FtpCommandAPPE : FtpCommandSTOR;
  if (!send(op, command)) return false;
  LOG_INFO("等待");
  FtpReply r;
  if (!awaitReply(op, after(timeouts_.reply), r)) return false;
  if (!accept(op, command, r)) return false;

  {
    std::lock_guard<std::mutex> lock(m_);
    // Set before begin(), as transferProgress() compares with it to see whether bytes moved.
    fsize_ = offset;
  }
  const int fd = op->fileFd;
  // The transfer owns the descriptor now; the operation's destructor must not close it a second
  // time.
  op->fileFd = -1;
  t->begin(fd, offset, op->total);

  // The transfer runs until the file is sent or the connection ends; the server may answer
  // early (a refusal mid-way) and must never be left unheard.
  // Its deadline runs from the last time bytes moved: replies on the command connection (a
  // server repeating "150" while it reads nothing) do not keep it waiting.
  std::optional<FtpReply> earlyFinal;
  {
    std::unique_lock<std::mutex> lock(m_);
    lastDataMove_ = Clock::now();
    while (true) {
      // Once a good final reply is in, the server may close the command connection without failing
      // the upload.
      const Wait w = waitFor(op, lastDataMove_ + std::chrono::duration_cast<Clock::duration>(timeouts_.reply),
                             [&] { return dataEnded_ || !replies_.empty() || (commandClosed_ && !earlyFinal); }, lock);
      if (w == Wait::Cancelled) return false;
      if (w == Wait::Timeout) {
        // The deadline was fixed when the wait began. With a timeout of 30 s and bytes moving at
        // second 20, the wait ends at 30, but the limit is now 50, so it goes on.
        if (Clock::now() < lastDataMove_ + std::chrono::duration_cast<Clock::duration>(timeouts_.reply)) continue;
        lock.unlock();
        LOG_WARN("FTP-- no byte could be sent for {} s", std::chrono::duration_cast<std::chrono::seconds>(timeouts_.reply).count());
        fail(op, FtpErrorTimeout, errorText(FtpErrorTimeout));
        return false;
      }
      // Looked at before the replies; one that is still queued is read by the loop for the final
      // reply.
      if (dataEnded_) break;
      if (!replies_.empty()) {
        FtpReply early = replies_.front();
        replies_.pop_front();
        if (early.preliminary()) continue;
        if (early.positiveCompletion()) {
          // Said before our end of the data: it counts once the data has ended.
          earlyFinal = std::move(early);
          continue;
        }
        // A refusal while data still flows ends the upload with the server's own code and text.
        lock.unlock();
        LOG_INFO("错误响应");
        fail(op, early.code, early.fullText());
        return false;
      }
      // Neither the end of the data nor a reply woke the wait, so the command connection is gone.
      const int64_t code = commandBadReply_ ? FtpErrorBadReply : FtpErrorConnect;
      lock.unlock();
      fail(op, code, errorText(code));
      return false;
    }
  }
  bool interrupted = false;
  {
    std::lock_guard<std::mutex> lock(m_);
    interrupted = dataInterrupted_;
  }
  LOG_INFO("下载完毕／上传完毕/列表完毕");
  endStream();

  // The final reply tells whether the server kept the file. One deadline for it, however many
  // preliminary replies come first.
  const auto finalDeadline = after(timeouts_.reply);
  while (true) {
    FtpReply final;
    // A reply that came early is used once; after that the loop reads from the queue.
    if (earlyFinal) {
      final = std::move(*earlyFinal);
      earlyFinal.reset();
    } else if (!awaitReply(op, finalDeadline, final,
                           interrupted ? FtpErrorTransferInterrupted : FtpErrorTimeout)) {
      return false;
    }
    if (final.preliminary()) continue;
    if (interrupted) {
      LOG_INFO("错误响应");
      // A server may well report success for a file cut short, so an interrupted transfer fails
      // even then.
      if (final.positiveCompletion()) fail(op, FtpErrorTransferInterrupted, errorText(FtpErrorTransferInterrupted));
      else fail(op, final.code, final.fullText());
      return false;
    }
    if (final.code == 226 || final.code == 250) break;
    LOG_INFO("错误响应");
    fail(op, final.code, final.fullText());
    return false;
  }
  LOG_INFO("正确响应");
  {
    std::lock_guard<std::mutex> lock(m_);
    // Replies arriving from now on are dropped. The connection stays open and logged in for the
    // next upload.
    csmsg_ = FtpCommandNone;
  }
  endClean();
  complete(op, std::nullopt, std::nullopt);
  return true;
}

// Puts one command on the connection and does not wait; the caller follows with awaitReply().
bool QZTFtpRequest::send(const OperationPtr& op, int64_t command) {
  auto line = ftpCommandLine(command, op->args);
  if (!line) {
    fail(op, FtpErrorInvalidArgument, errorText(FtpErrorInvalidArgument));
    return false;
  }
  std::shared_ptr<FtpSocket> sock;
  {
    std::lock_guard<std::mutex> lock(m_);
    if (cancelled(op)) return false;
    if (!commandClosed_) sock = commandSocket_;
    // Set only after the check for cancelling, or it would overwrite the QUIT that quit() put
    // there. Old replies go before sending, so that the next one read belongs to this command.
    csmsg_ = command;
    replies_.clear();
  }
  if (!sock) {
    fail(op, FtpErrorConnect, errorText(FtpErrorConnect));
    return false;
  }
  LOG_INFO("{}", forLog(ftpCommandLineForLog(*line)));
  sock->send(*line + "\r\n");
  return true;
}

// Needs m_ held through lock and returns with it held; ready() also runs under it. Cancelling wins
// over a condition that is met, and at the deadline both are checked once more.
QZTFtpRequest::Wait QZTFtpRequest::waitFor(const OperationPtr& op, Clock::time_point deadline,
                                           const std::function<bool()>& ready, std::unique_lock<std::mutex>& lock) {
  while (true) {
    if (cancelled(op)) return Wait::Cancelled;
    if (ready()) return Wait::Ready;
    if (cv_.wait_until(lock, deadline) == std::cv_status::timeout) {
      if (cancelled(op)) return Wait::Cancelled;
      return ready() ? Wait::Ready : Wait::Timeout;
    }
  }
}

// Takes the oldest queued reply. When there is none, it reports the failure itself, with
// timeoutCode if time ran out.
bool QZTFtpRequest::awaitReply(const OperationPtr& op, Clock::time_point deadline, FtpReply& reply,
                               int64_t timeoutCode) {
  std::unique_lock<std::mutex> lock(m_);
  const Wait w = waitFor(op, deadline, [&] { return !replies_.empty() || commandClosed_; }, lock);
  if (w == Wait::Cancelled) return false;
  // A reply that came just before the server closed still counts, so the queue is looked at before
  // the closed flag.
  if (w == Wait::Ready && !replies_.empty()) {
    reply = std::move(replies_.front());
    replies_.pop_front();
    return true;
  }
  // Read before fail(), with the lock still held.
  const bool bad = commandBadReply_;
  csmsg_ = FtpCommandNone;
  lock.unlock();
  if (w == Wait::Timeout) {
    LOG_INFO("FTP--error");
    fail(op, timeoutCode, errorText(timeoutCode));
  } else {
    fail(op, bad ? FtpErrorBadReply : FtpErrorConnect, errorText(bad ? FtpErrorBadReply : FtpErrorConnect));
  }
  return false;
}

// A reply that does not fit the command ends the upload with the server's code, so callers only
// need to return.
bool QZTFtpRequest::accept(const OperationPtr& op, int64_t command, const FtpReply& reply) {
  if (isAcceptedReply(command, reply.code)) {
    LOG_INFO("正确响应");
    LOG_INFO("开始");
    return true;
  }
  LOG_INFO("错误响应");
  fail(op, reply.code, reply.fullText());
  return false;
}

// Does nothing for an upload that is cancelled or already finished. Must be called without m_,
// which it and the methods it calls lock.
void QZTFtpRequest::fail(const OperationPtr& op, int64_t code, const std::string& text) {
  {
    std::lock_guard<std::mutex> lock(m_);
    if (cancelled(op) || op->finished) return;
    csmsg_ = FtpCommandNone;
  }
  // A failed operation leaves the server mid-dialogue; the next one starts from a fresh login.
  endStream();
  endCFStream();
  Error e;
  e.code = code;
  // The text may come from the server and repeat the password, so the caller gets the masked form
  // as well.
  e.text = forLog(text);
  LOG_INFO("FTP-- failed: {} {}", e.code, e.text);
  complete(op, std::nullopt, e);
}

void QZTFtpRequest::complete(const OperationPtr& op, const Result& result, const std::optional<Error>& error) {
  {
    std::lock_guard<std::mutex> lock(m_);
    if (cancelled(op) || op->finished) return;
    // Set under the lock together with the check, so the block is called at most once.
    op->finished = true;
  }
  // Called without m_, so the block may itself use the client, for example to ask for the next
  // upload.
  if (op->complete) op->complete(result, error);
}

// ---- connection events --------------------------------------------------------------------------

void QZTFtpRequest::commandClosed(uint64_t connection, int error) {
  {
    std::lock_guard<std::mutex> lock(m_);
    // The close of an earlier connection must not end the current one.
    if (connection != commandId_) return;
    commandClosed_ = true;
    isLogin_ = false;
  }
  if (error != 0) LOG_INFO("commandSocket连接失败");
  else LOG_INFO("commandSocket断开连接");
  cv_.notify_all();
}

void QZTFtpRequest::dataConnected(const OperationPtr& op, int error) {
  {
    std::lock_guard<std::mutex> lock(m_);
    if (cancelled(op)) return;
    // An error is stored as well; transfer() tells it from success by the value.
    dataConnect_ = error;
  }
  cv_.notify_all();
}

void QZTFtpRequest::transferProgress(const OperationPtr& op, uint64_t done) {
  // Stands for an empty file, where there is nothing to divide by. Otherwise 250 of 1000 bytes
  // give 0.25.
  float fraction = 1.0f;
  {
    std::lock_guard<std::mutex> lock(m_);
    if (cancelled(op) || op->finished) return;
    // Only a higher count extends the deadline in transfer(); the same count reported again does
    // not.
    if (done > fsize_) lastDataMove_ = Clock::now();
    fsize_ = done;
    if (tsize_ > 0) fraction = static_cast<float>(static_cast<double>(done) / static_cast<double>(tsize_));
  }
  cv_.notify_all();
  if (op->progress) op->progress(done, fraction);
}

void QZTFtpRequest::transferEnded(const OperationPtr& op, bool interrupted) {
  {
    std::lock_guard<std::mutex> lock(m_);
    if (cancelled(op)) return;
    dataEnded_ = true;
    dataInterrupted_ = interrupted;
  }
  cv_.notify_all();
}

// ---- ending -------------------------------------------------------------------------------------

void QZTFtpRequest::endStream() {
  std::shared_ptr<FtpDataTransfer> t;
  {
    std::lock_guard<std::mutex> lock(m_);
    // Moved out under the lock, so when quit() and the upload both come here, only one of them
    // stops the transfer. The stop itself runs without m_, which the hooks lock.
    t = std::move(transfer_);
  }
  if (t) {
    t->stop();
    LOG_INFO("流设置为nil");
  }
}

void QZTFtpRequest::endClean() {
  {
    std::lock_guard<std::mutex> lock(m_);
    fsize_ = 0;
    tsize_ = 0;
  }
  LOG_INFO("clean");
}

// Gives up the command connection at once, without QUIT. It also serves when there is none, and
// the next upload then has to log in.
void QZTFtpRequest::endCFStream() {
  std::shared_ptr<FtpSocket> sock;
  {
    std::lock_guard<std::mutex> lock(m_);
    sock = std::move(commandSocket_);
    ++commandId_;  // events of the old connection are not ours any more
    commandClosed_ = true;
    isLogin_ = false;
    replies_.clear();
  }
  if (sock) sock->close();
}

// Cancels the uploads asked for so far, whose results complete() then drops, and says goodbye to
// the server. It does not wait; an upload asked for afterwards logs in anew.
void QZTFtpRequest::quit() {
  std::shared_ptr<FtpSocket> sock;
  uint64_t id = 0;
  {
    std::lock_guard<std::mutex> lock(m_);
    cancelledThrough_ = lastOperation_;
    if (!commandClosed_) sock = commandSocket_;
    // The number is left as it is, so that the answer to QUIT still reaches the receive handler,
    // which closes the connection.
    id = commandId_;
    csmsg_ = FtpCommandQUIT;
    replies_.clear();
    isLogin_ = false;
  }
  // Wakes a blocked step, which then finds its upload cancelled.
  cv_.notify_all();
  endStream();
  endClean();
  if (!sock) return;
  LOG_INFO("QUIT");
  sock->send("QUIT\r\n");
  // A server that never answers QUIT does not keep the connection open.
  std::weak_ptr<QZTFtpRequest> weak = weak_from_this();
  comQueue_->asyncAfter(timeouts_.reply, [weak, id] {
    auto self = weak.lock();
    if (!self) return;
    std::shared_ptr<FtpSocket> s;
    {
      std::lock_guard<std::mutex> lock(self->m_);
      // A later login or a close has changed the number, and the timer must not touch the newer
      // connection.
      if (self->commandId_ != id) return;
      s = std::move(self->commandSocket_);
      ++self->commandId_;
      self->commandClosed_ = true;
    }
    if (s) s->close();
  });
}

}  // namespace pivra::ftp
