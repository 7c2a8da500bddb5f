// The HTTP client on libcurl: one multi handle driven by one worker thread per session.
#include <curl/curl.h>
#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <thread>

#include "platform/http/http.h"
#include "platform/log/log.h"

namespace pivra::http {
namespace {

// Runs HTTP transfers on one libcurl multi handle per session, driven by that session's worker
// thread. Callers put transfers and cancel requests into lists under a mutex and wake the worker,
// which starts them, lets libcurl call the static callbacks below, and turns each result into a
// response or an error. Completions and progress reports are posted to the delivery queue, or to
// the main queue if none was given. The multi handle and the active map belong to the worker; the
// destructor touches them after joining it. A cancel flag shared by task, transfer and progress
// channel crosses the threads.
std::atomic<uint64_t> nextIdentifier{1};

// Global initialisation must happen once before other libcurl use, and sessions may be created on
// several threads at the same time.
void initCurlOnce() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

std::string lower(std::string s) {
  // The cast to unsigned char matters: tolower() is undefined for negative values other than EOF,
  // which bytes above 127 would give where char is signed.
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

std::string trim(std::string_view s) {
  size_t b = 0, e = s.size();
  while (b < e && (s[b] == ' ' || s[b] == '\t' || s[b] == '\r' || s[b] == '\n')) ++b;
  while (e > b && (s[e - 1] == ' ' || s[e - 1] == '\t' || s[e - 1] == '\r' || s[e - 1] == '\n')) --e;
  return std::string(s.substr(b, e - b));
}

bool isSuccess(long status) { return status >= 200 && status <= 299; }

// A Content-Length value: decimal digits only, or -1 (absent, malformed or absurd).
int64_t parseContentLength(std::string_view v) {
  // Eighteen digits reach at most 999999999999999999, which fits in int64_t, so the loop needs no
  // overflow check.
  if (v.empty() || v.size() > 18) return -1;
  int64_t n = 0;
  for (char c : v) {
    if (c < '0' || c > '9') return -1;
    // "120" gives 1, then 12, then 120. A sign or an inner space fails the digit test above, so
    // "+5" gives -1.
    n = n * 10 + (c - '0');
  }
  return n;
}

// Progress reports fold into one posted block while one waits to run, so a fast download
// does not flood the delivery queue; the block hands over the latest counts.
struct ProgressChannel {
  std::function<void(const Progress&)> handler;
  std::shared_ptr<std::atomic<bool>> cancelled;
  std::mutex m;
  Progress latest;
  bool posted = false;
};

// Everything about one request. Once enqueued it is the worker's, apart from the shared cancel
// flag and the progress channel. libcurl's callbacks hold its raw address, so it must stay alive
// as long as its easy handle does.
struct Transfer {
  uint64_t id = 0;
  Request request;
  bool isDownload = false;
  std::filesystem::path folder;
  std::filesystem::path tempFile;
  int fd = -1;
  GetCompletion getCompletion;
  DownloadHandlers handlers;

  CURL* easy = nullptr;
  curl_slist* headerList = nullptr;
  Response response;
  int64_t announcedLength = -1;  // the current response's Content-Length
  uint64_t bodyBytes = 0;        // taken from the current response's body
  bool tooLarge = false;
  // This and its two neighbours record why a callback stopped the transfer, as libcurl's own code
  // for a refused write does not tell the cases apart.
  bool badStatus = false;
  bool writeFailed = false;
  bool finished = false;  // worker side: the completion was posted

  // Set by cancel() on any thread; the delivery side reads it before each progress report.
  std::shared_ptr<std::atomic<bool>> cancelled = std::make_shared<std::atomic<bool>>(false);

  dispatch::QueuePtr delivery;
  std::shared_ptr<ProgressChannel> progress;
  // Starts at values no real report has, so the first one, even 0 of unknown (-1), differs and is
  // sent.
  Progress lastReported{-2, -2};
};

class CurlSession;

// Holds the session weakly: a task kept by the caller does not keep the session alive, and
// cancelling after the session is gone only sets the flag.
class CurlTask final : public Task {
 public:
  CurlTask(std::weak_ptr<CurlSession> session, uint64_t id, std::string url,
           std::shared_ptr<std::atomic<bool>> cancelled)
      : session_(std::move(session)), id_(id), url_(std::move(url)), cancelled_(std::move(cancelled)) {}
  void cancel() override;
  uint64_t identifier() const override { return id_; }
  const std::string& url() const override { return url_; }

 private:
  std::weak_ptr<CurlSession> session_;
  uint64_t id_;
  std::string url_;
  std::shared_ptr<std::atomic<bool>> cancelled_;
};

class CurlSession final : public Client, public std::enable_shared_from_this<CurlSession> {
 public:
  explicit CurlSession(dispatch::QueuePtr delivery) : delivery_(std::move(delivery)) {
    initCurlOnce();
    multi_ = curl_multi_init();
    // Started last, when the multi handle exists and all members are initialised, because run()
    // uses them at once.
    worker_ = std::thread([this] { run(); });
  }

  ~CurlSession() override {
    {
      std::lock_guard lock(m_);
      stop_ = true;
    }
    curl_multi_wakeup(multi_);
    // Joined before the clean-up, since libcurl handles must not be used from two threads at a
    // time. Transfers still active or incoming are then released, their temporary files removed
    // and no completion posted.
    if (worker_.joinable()) worker_.join();
    for (auto& [easy, t] : active_) {
      // An easy handle has to leave the multi handle before release() frees it, and the multi
      // handle is cleaned up last.
      curl_multi_remove_handle(multi_, easy);
      release(*t, /*keepFile=*/false);
    }
    for (auto& t : incoming_) release(*t, false);
    curl_multi_cleanup(multi_);
  }

  TaskPtr get(Request request, GetCompletion completion) override {
    auto t = std::make_shared<Transfer>();
    t->request = std::move(request);
    t->getCompletion = std::move(completion);
    return enqueue(std::move(t));
  }

  TaskPtr download(Request request, std::filesystem::path folder, DownloadHandlers handlers) override {
    auto t = std::make_shared<Transfer>();
    t->request = std::move(request);
    t->isDownload = true;
    t->folder = std::move(folder);
    t->progress = std::make_shared<ProgressChannel>();
    // The progress handler goes to the channel before the rest of `handlers` is moved; t->handlers
    // is then used for its completion.
    t->progress->handler = std::move(handlers.progress);
    t->progress->cancelled = t->cancelled;
    t->handlers = std::move(handlers);
    return enqueue(std::move(t));
  }

  // Leaves only the id for the worker, because removing a handle from the multi handle is the
  // worker's job. An id that has already finished is ignored there.
  void requestCancel(uint64_t id) {
    {
      std::lock_guard lock(m_);
      cancels_.push_back(id);
    }
    curl_multi_wakeup(multi_);
  }

 private:
  TaskPtr enqueue(std::shared_ptr<Transfer> t) {
    t->id = nextIdentifier++;
    t->delivery = delivery_ ? delivery_ : dispatch::mainQueue();
    // Built before `t` is moved into the list, as it reads the id, URL and flag from it. The weak
    // reference works only while a shared_ptr owns the session.
    auto task = std::make_shared<CurlTask>(weak_from_this(), t->id, t->request.url, t->cancelled);
    {
      std::lock_guard lock(m_);
      incoming_.push_back(std::move(t));
    }
    curl_multi_wakeup(multi_);
    return task;
  }

  void run() {
    pthread_setname_np(pthread_self(), "http.session");
    for (;;) {
      std::deque<std::shared_ptr<Transfer>> added;
      std::vector<uint64_t> cancels;
      {
        // Both lists are swapped out in one step, so the lock is not held during libcurl calls and
        // callers do not wait for the network.
        std::lock_guard lock(m_);
        if (stop_) return;
        added.swap(incoming_);
        cancels.swap(cancels_);
      }
      // Additions come before cancels: a transfer queued and cancelled in the same round is then
      // either in the active map or already finished by start().
      for (auto& t : added) start(t);
      for (uint64_t id : cancels) {
        auto it = std::find_if(active_.begin(), active_.end(), [id](const auto& e) { return e.second->id == id; });
        if (it == active_.end()) continue;
        // Copied before the erase, which drops the map's reference while finish() still needs the
        // transfer.
        auto t = it->second;
        curl_multi_remove_handle(multi_, it->first);
        active_.erase(it);
        finish(t, Error{ErrorCode::Cancelled, "cancelled"});
      }
      int running = 0;
      curl_multi_perform(multi_, &running);
      int left = 0;
      while (CURLMsg* msg = curl_multi_info_read(multi_, &left)) {
        if (msg->msg != CURLMSG_DONE) continue;
        auto it = active_.find(msg->easy_handle);
        if (it == active_.end()) continue;
        auto t = it->second;
        // Read before the handle is removed, because the message does not survive
        // curl_multi_remove_handle().
        const CURLcode code = msg->data.result;
        curl_multi_remove_handle(multi_, msg->easy_handle);
        active_.erase(it);
        finish(t, errorFor(*t, code));
      }
      // Sleeps until there is socket activity, a libcurl timeout, a wakeup or one second has
      // passed. A wakeup sent while the worker is busy makes the next poll return at once, so new
      // work is not left waiting.
      curl_multi_poll(multi_, nullptr, 0, 1000, nullptr);
    }
  }

  void start(const std::shared_ptr<Transfer>& t) {
    // A transfer cancelled while it waited is finished without creating a file or opening a
    // connection.
    if (t->cancelled->load()) {
      finish(t, Error{ErrorCode::Cancelled, "cancelled"});
      return;
    }
    if (t->isDownload) {
      if (auto err = openTemporaryFile(*t)) {
        finish(t, *err);
        return;
      }
    }
    CURL* e = curl_easy_init();
    t->easy = e;
    const Request& r = t->request;
    // The same list applies to redirects, so an https-only request cannot be led on to plain http.
    const char* protocols = r.httpsOnly ? "https" : "http,https";
    curl_easy_setopt(e, CURLOPT_URL, r.url.c_str());
    curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
    // Keeps libcurl from using signals for timeouts, which does not suit a process with several
    // threads.
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, protocols);
    curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, protocols);
    curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, r.maxRedirects > 0 ? 1L : 0L);
    curl_easy_setopt(e, CURLOPT_MAXREDIRS, std::max(0L, r.maxRedirects));
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
    if (!r.caFile.empty()) curl_easy_setopt(e, CURLOPT_CAINFO, r.caFile.c_str());
    // An announced length above the limit is refused before any byte is taken; the write
    // handlers hold the limit for bodies that announce none (or lie).
    curl_easy_setopt(e, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(limitOf(*t)));
    // An idle limit: connecting (TCP and TLS) and each stretch without a byte are bounded, the
    // whole transfer is not.
    const long idleMs = std::max<long>(1, static_cast<long>(r.idleTimeout.count()));
    curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, idleMs);
    curl_easy_setopt(e, CURLOPT_LOW_SPEED_LIMIT, 1L);
    // Whole seconds, rounded up: 1500 ms gives (1500 + 999) / 1000 = 2, and anything below a
    // second gives 1. With the limit of one byte per second, a transfer slower than that for so
    // long ends as a timeout.
    curl_easy_setopt(e, CURLOPT_LOW_SPEED_TIME, std::max<long>(1, (idleMs + 999) / 1000));
    for (const auto& [name, value] : r.headers) {
      const std::string line = name + ": " + value;
      t->headerList = curl_slist_append(t->headerList, line.c_str());
    }
    // libcurl keeps the pointer and does not copy the list, so release() frees it after the easy
    // handle.
    if (t->headerList) curl_easy_setopt(e, CURLOPT_HTTPHEADER, t->headerList);
    curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &CurlSession::onHeader);
    curl_easy_setopt(e, CURLOPT_HEADERDATA, t.get());
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, t->isDownload ? &CurlSession::onFileData : &CurlSession::onBodyData);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, t.get());
    // Without this libcurl does not call the progress function, which also carries cancellation.
    curl_easy_setopt(e, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(e, CURLOPT_XFERINFOFUNCTION, &CurlSession::onProgress);
    curl_easy_setopt(e, CURLOPT_XFERINFODATA, t.get());
    curl_easy_setopt(e, CURLOPT_PRIVATE, t.get());
    // The handle was not added here, so finish() may free it directly, along with any temporary
    // file.
    if (curl_multi_add_handle(multi_, e) != CURLM_OK) {
      finish(t, Error{ErrorCode::Transport, "could not start the transfer"});
      return;
    }
    // Keeps the transfer alive for the raw pointers given above and lets run() find it by its
    // handle.
    active_[e] = t;
  }

  std::optional<Error> openTemporaryFile(Transfer& t) {
    std::error_code ec;
    const bool made = std::filesystem::create_directories(t.folder, ec);
    if (ec) return Error{ErrorCode::File, "cannot make the folder " + t.folder.string() + ": " + ec.message()};
    // Only a folder made here is narrowed to its owner; an existing one keeps its permissions.
    if (made) std::filesystem::permissions(t.folder, std::filesystem::perms::owner_all, ec);
    std::string tmpl = (t.folder / (std::string(kTemporaryDownloadPrefix) + "XXXXXX")).string();
    // Replaces the X characters in `tmpl` with a unique name and creates the file in the same
    // step, so two downloads cannot get the same one. The flag keeps the descriptor from passing
    // to programs started later.
    const int fd = ::mkostemp(tmpl.data(), O_CLOEXEC);
    if (fd < 0) return Error{ErrorCode::File, "cannot make a file in " + t.folder.string() + ": " + std::strerror(errno)};
    t.fd = fd;
    t.tempFile = tmpl;
    return std::nullopt;
  }

  static long statusOf(CURL* e) {
    long status = 0;
    curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &status);
    return status;
  }

  static uint64_t limitOf(const Transfer& t) {
    return t.isDownload ? t.request.maxFileBytes : static_cast<uint64_t>(t.request.maxBodyBytes);
  }

  static size_t onHeader(char* data, size_t size, size_t n, void* user) {
    auto* t = static_cast<Transfer*>(user);
    const std::string_view line(data, size * n);
    // With a 302 followed by a 200, this runs twice and the caller sees the headers of the 200
    // alone.
    if (line.rfind("HTTP/", 0) == 0) {
      // A new response (after a redirect or an interim 1xx): its headers replace the last.
      t->response.headers.clear();
      t->announcedLength = -1;
      t->bodyBytes = 0;
    } else if (auto colon = line.find(':'); colon != std::string_view::npos && colon > 0) {
      std::string name = lower(trim(line.substr(0, colon)));
      std::string value = trim(line.substr(colon + 1));
      // The first usable value counts; a later repeat does not change it. It is read before the
      // cap below, so it is found even among more than 200 headers.
      if (name == "content-length" && t->announcedLength < 0) t->announcedLength = parseContentLength(value);
      if (t->response.headers.size() < 200) t->response.headers.emplace_back(std::move(name), std::move(value));
    }
    return size * n;
  }

  // Counts `len` more body bytes against the announced length and the limit; false (and the
  // transfer marked too large) when they would go beyond either.
  static bool takeBody(Transfer& t, size_t len) {
    // With 8 bytes taken of an announced 10, a chunk of 3 would make 11 and is refused as a whole;
    // bodyBytes stays at 8. Callers must check this before storing the chunk.
    const uint64_t after = t.bodyBytes + len;
    if ((t.announcedLength >= 0 && after > static_cast<uint64_t>(t.announcedLength)) || after > limitOf(t)) {
      t.tooLarge = true;
      return false;
    }
    t.bodyBytes = after;
    return true;
  }

  static size_t onBodyData(char* data, size_t size, size_t n, void* user) {
    auto* t = static_cast<Transfer*>(user);
    const size_t len = size * n;
    // Returning a count other than `len` makes libcurl end the transfer with a write error;
    // tooLarge then tells errorFor() the real cause.
    if (!takeBody(*t, len)) return 0;
    t->response.body.append(data, len);
    return len;
  }

  static size_t onFileData(char* data, size_t size, size_t n, void* user) {
    auto* t = static_cast<Transfer*>(user);
    const size_t len = size * n;
    // An error page is no download.
    if (!isSuccess(statusOf(t->easy))) {
      t->badStatus = true;
      return 0;
    }
    if (!takeBody(*t, len)) return 0;
    size_t done = 0;
    while (done < len) {
      // write() may take only part of the chunk, so the loop goes on from `done`; an interrupted
      // call is repeated.
      const ssize_t w = ::write(t->fd, data + done, len - done);
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) {
        t->writeFailed = true;
        return 0;
      }
      done += static_cast<size_t>(w);
    }
    return len;
  }

  static int onProgress(void* user, curl_off_t, curl_off_t dlnow, curl_off_t, curl_off_t) {
    auto* t = static_cast<Transfer*>(user);
    // A nonzero return aborts the transfer, so a cancel can take effect during
    // curl_multi_perform(), before the worker reads the cancel list.
    if (t->cancelled->load()) return 1;
    // Reports for downloads only, once a success status is in (none for redirects).
    if (!t->isDownload || !isSuccess(statusOf(t->easy))) return 0;
    curl_off_t length = -1;
    curl_easy_getinfo(t->easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
    const Progress now{static_cast<int64_t>(dlnow), length >= 0 ? static_cast<int64_t>(length) : -1};
    // libcurl calls this often even when nothing has arrived; unchanged counts are not reported.
    if (now.completed == t->lastReported.completed && now.total == t->lastReported.total) return 0;
    t->lastReported = now;
    auto channel = t->progress;
    bool post = false;
    {
      std::lock_guard lock(channel->m);
      channel->latest = now;
      // Posts only if no block is waiting. If counts of 10, 20 and 30 arrive before the delivery
      // queue runs, the handler is called once, with 30.
      if (!channel->posted) post = channel->posted = true;
    }
    if (post) {
      t->delivery->async([channel] {
        Progress p;
        {
          std::lock_guard lock(channel->m);
          p = channel->latest;
          // Cleared before the handler is called, so counts that arrive during a slow handler post
          // a new block and the last report is not lost.
          channel->posted = false;
        }
        // Checked at delivery, so a report queued before the cancel is dropped.
        if (!channel->cancelled->load() && channel->handler) channel->handler(p);
      });
    }
    return 0;
  }

  // Decides the outcome and fills in the response's status and final URL. The order of the checks
  // matters: a transfer stopped by one of our callbacks also has a libcurl error code, so our own
  // flags are looked at before the code.
  std::optional<Error> errorFor(Transfer& t, CURLcode code) {
    const long status = statusOf(t.easy);
    t.response.status = status;
    char* effective = nullptr;
    curl_easy_getinfo(t.easy, CURLINFO_EFFECTIVE_URL, &effective);
    if (effective) t.response.effectiveUrl = effective;
    if (t.cancelled->load()) return Error{ErrorCode::Cancelled, "cancelled", status};
    if (t.tooLarge || code == CURLE_FILESIZE_EXCEEDED) {
      // Tells two cases apart: with a limit of 100, an announced length of 10 that is exceeded
      // blames the Content-Length, while an announced 500 blames the limit.
      const bool overLength = t.announcedLength >= 0 && t.bodyBytes <= limitOf(t) &&
                              static_cast<uint64_t>(t.announcedLength) <= limitOf(t);
      return Error{ErrorCode::TooLarge,
                   overLength ? "the body goes on beyond its Content-Length of " + std::to_string(t.announcedLength) + " bytes"
                              : "the reply is larger than " + std::to_string(limitOf(t)) + " bytes",
                   status};
    }
    if (t.writeFailed) return Error{ErrorCode::File, "cannot write " + t.tempFile.string(), status};
    // For get() the body received with such a status stays in the response and is handed over
    // beside the error; a download stops at its first body byte.
    if (t.badStatus || (code == CURLE_OK && !isSuccess(status)))
      return Error{ErrorCode::HttpStatus, "HTTP status " + std::to_string(status), status};
    switch (code) {
      case CURLE_OK:
        return std::nullopt;
      case CURLE_OPERATION_TIMEDOUT:
        return Error{ErrorCode::Timeout, curl_easy_strerror(code), status};
      case CURLE_UNSUPPORTED_PROTOCOL:
      case CURLE_URL_MALFORMAT:
        return Error{ErrorCode::BadRequest, curl_easy_strerror(code), status};
      case CURLE_PEER_FAILED_VERIFICATION:
      case CURLE_SSL_CONNECT_ERROR:
      case CURLE_SSL_CACERT_BADFILE:
      case CURLE_SSL_CERTPROBLEM:
      case CURLE_SSL_CIPHER:
      case CURLE_SSL_ISSUER_ERROR:
        return Error{ErrorCode::Tls, curl_easy_strerror(code), status};
      default:
        return Error{ErrorCode::Transport, curl_easy_strerror(code), status};
    }
  }

  // Worker side: posts the completion once, and frees the library's handle.
  void finish(const std::shared_ptr<Transfer>& t, std::optional<Error> err) {
    if (t->finished) return;
    t->finished = true;
    const bool ok = !err.has_value();
    // On a cancel errorFor() has not run, so what is known is read here, before release() frees
    // the handle.
    if (t->easy && t->response.effectiveUrl.empty()) {
      char* effective = nullptr;
      curl_easy_getinfo(t->easy, CURLINFO_EFFECTIVE_URL, &effective);
      if (effective) t->response.effectiveUrl = effective;
      t->response.status = statusOf(t->easy);
    }
    // Done before the completion is posted, so the file is already closed when the handler gets
    // its path.
    release(*t, ok);
    if (err) {
      if (err->code != ErrorCode::Cancelled) {
        LOG_INFO("HTTP {} failed: {} ({})", t->request.url, err->message, errorCodeName(err->code));
      }
    }
    Response response = std::move(t->response);
    if (t->isDownload) {
      auto handler = std::move(t->handlers.completion);
      // The path is empty after a failure, as the file has just been removed.
      const std::filesystem::path file = ok ? t->tempFile : std::filesystem::path{};
      post([handler, response = std::move(response), file, err]() {
        if (handler) handler(response, file, err);
      });
    } else {
      auto handler = std::move(t->getCompletion);
      post([handler, response = std::move(response), err]() {
        if (handler) handler(response, err);
      });
    }
  }

  // Closes the transfer's resources; the temporary file stays only when it is handed over.
  static void release(Transfer& t, bool keepFile) {
    // The handle must not be in the multi handle any more. Each field is reset after it is freed,
    // so a second call does not free it twice.
    if (t.easy) {
      curl_easy_cleanup(t.easy);
      t.easy = nullptr;
    }
    if (t.headerList) {
      curl_slist_free_all(t.headerList);
      t.headerList = nullptr;
    }
    if (t.fd >= 0) {
      ::close(t.fd);
      t.fd = -1;
    }
    if (!keepFile && !t.tempFile.empty()) {
      std::error_code ec;
      std::filesystem::remove(t.tempFile, ec);
    }
  }

  void post(dispatch::Block block) {
    dispatch::QueuePtr q = delivery_ ? delivery_ : dispatch::mainQueue();
    q->async(std::move(block));
  }

  dispatch::QueuePtr delivery_;
  CURLM* multi_ = nullptr;
  std::thread worker_;
  std::mutex m_;
  bool stop_ = false;
  std::deque<std::shared_ptr<Transfer>> incoming_;
  std::vector<uint64_t> cancels_;
  // Running transfers by easy handle, used by the worker without the lock; m_ guards stop_,
  // incoming_ and cancels_.
  std::map<CURL*, std::shared_ptr<Transfer>> active_;
};

void CurlTask::cancel() {
  // The flag is set before the worker is woken, so start() and the progress callback see it
  // without waiting for the id. A second cancel does nothing.
  if (cancelled_->exchange(true)) return;
  if (auto s = session_.lock()) s->requestCancel(id_);
}

}  // namespace

ClientPtr createCurlClient(dispatch::QueuePtr delivery) { return std::make_shared<CurlSession>(std::move(delivery)); }

}  // namespace pivra::http
