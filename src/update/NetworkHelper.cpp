/*
 * Sends requests through one HTTP client and keeps the process-wide session they share: settings,
 * headers, time-out and the list of running tasks. A public call builds a request, starts it and
 * lists its task; the completion takes the task off the list before it reports a failure or passes
 * the result on. JSON bodies then go through the work queue and back to the main queue, while a
 * finished download is named and renamed in the completion itself. The session's mutex is not
 * recursive, so helpers that lock it must be called without it held.
 */
#include "update/NetworkHelper.h"

#include <algorithm>
#include <cstdlib>
#include <mutex>

#include "platform/dispatch/dispatch.h"
#include "platform/log/log.h"
#include "update/DownloadFileName.h"
#include "update/UpdateSettings.h"

namespace pivra::update {
namespace {

inline constexpr const char* kDefaultDownloadFolder = "Download";

// The state shared by all requests; m guards every other field.
struct Session {
  std::mutex m;
  http::ClientPtr client;
  http::Headers headers;
  bool configured = false;
  std::chrono::milliseconds timeout = http::kDefaultIdleTimeout;
  // Borrowed, not owned: the store must outlive its use here. Null means the standard defaults.
  defaults::Defaults* settings = nullptr;
  dispatch::QueuePtr workQueue;
  std::vector<http::TaskPtr> tasks;
};

Session& session() {
  static Session* s = new Session();  // lives as long as the process
  return *s;
}

// The session's set-up runs once, before the first request: the time-out, then the header
// switch. Caller holds the lock.
void configureLocked(Session& s) {
  // The flag keeps a later first request from resetting a time-out set through
  // setRequestTimeout().
  if (s.configured) return;
  s.configured = true;
  s.timeout = http::kDefaultIdleTimeout;
  s.headers = {{"Content-Type", "text/encode"}};
}

http::ClientPtr client() {
  Session& s = session();
  std::lock_guard lock(s.m);
  configureLocked(s);
  // Created on first need, and again after setClient() was given null.
  if (!s.client) s.client = http::createCurlClient();
  return s.client;
}

// Fills in what all requests have in common. The settings are read anew each time, so a changed CA
// file or size limit applies from the next request.
http::Request baseRequest(const std::string& url) {
  Session& s = session();
  http::Request r;
  r.url = url;
  std::lock_guard lock(s.m);
  r.idleTimeout = s.timeout;
  defaults::Defaults& d = s.settings ? *s.settings : defaults::Defaults::standard();
  r.caFile = updateCAFile(d);
  r.maxFileBytes = static_cast<uint64_t>(updateMaxDownloadBytes(d));
  return r;
}

dispatch::QueuePtr workQueue() {
  Session& s = session();
  std::lock_guard lock(s.m);
  return s.workQueue ? s.workQueue : dispatch::globalQueue();
}

// True when no array or object of `body` lies deeper than `maxDepth` (strings are skipped, so
// brackets inside them do not count). Runs in one pass without allocating.
bool nestsWithin(std::string_view body, size_t maxDepth) {
  size_t depth = 0;
  bool inString = false;
  for (size_t i = 0; i < body.size(); ++i) {
    const char c = body[i];
    if (inString) {
      // Skips the escaped character too, so \" inside a string does not end it.
      if (c == '\\') ++i;
      else if (c == '"') inString = false;
      continue;
    }
    if (c == '"') {
      inString = true;
    } else if (c == '[' || c == '{') {
      // With maxDepth 1, "[[1]]" is refused at the second bracket, while {"a":"[["} passes with
      // depth 1.
      if (++depth > maxDepth) return false;
    } else if ((c == ']' || c == '}') && depth > 0) {
      // A stray closing bracket must not take the unsigned depth below 0, where it would wrap to a
      // huge value; rejecting such text is left to the parser.
      --depth;
    }
  }
  return true;
}

void addTask(const http::TaskPtr& task) {
  if (!task) return;
  Session& s = session();
  std::lock_guard lock(s.m);
  s.tasks.push_back(task);
}

void removeTask(uint64_t id) {
  Session& s = session();
  std::lock_guard lock(s.m);
  std::erase_if(s.tasks, [id](const http::TaskPtr& t) { return t->identifier() == id; });
}

// A task's id is known once the client returned it; completions run later on the main queue.
struct TaskSlot {
  uint64_t id = 0;
};

// Reports a refusal the way a real request would, through the main queue, so the caller has its
// null task back before the block runs.
void postFailure(NetworkHelper::Failure failure, http::Error error) {
  LOG_INFO("HTTP request refused: {}", error.message);
  dispatch::mainQueue()->async([failure = std::move(failure), error = std::move(error)] {
    if (failure) failure(error);
  });
}

// A GET the session keeps among its tasks until it completes: an error goes to `failure`, a
// reply to `reply`.
http::TaskPtr trackedGet(const http::ClientPtr& c, http::Request r, NetworkHelper::Failure failure,
                         std::function<void(const http::Response&)> reply) {
  // The completion is built before the task exists, so it shares this slot and reads the id from
  // it later.
  auto slot = std::make_shared<TaskSlot>();
  auto task = c->get(std::move(r), [slot, reply = std::move(reply), failure = std::move(failure)](
                                       const http::Response& response, const std::optional<http::Error>& err) {
    removeTask(slot->id);
    if (err) {
      if (failure) failure(*err);
      return;
    }
    reply(response);
  });
  // Filled in after get() returns. This relies on the completion running later on the main queue:
  // run inside get(), it would find id 0 and the task would stay listed.
  if (task) slot->id = task->identifier();
  addTask(task);
  return task;
}

}  // namespace

std::optional<nlohmann::json> NetworkHelper::decodeJSON(std::string_view body, size_t maxDepth) {
  // The depth is checked on the raw text, before the parser builds any nested values.
  if (!nestsWithin(body, maxDepth)) {
    LOG_INFO("HTTP reply refused: JSON nested deeper than {}", maxDepth);
    return std::nullopt;
  }
  auto parsed = nlohmann::json::parse(body, nullptr, /*allow_exceptions=*/false);
  // With exceptions off, a syntax error comes back as a discarded value. A valid "null" is not
  // discarded and counts as a value.
  if (parsed.is_discarded()) return std::nullopt;
  return parsed;
}

void NetworkHelper::openAES() {
  Session& s = session();
  std::lock_guard lock(s.m);
  configureLocked(s);
  s.headers = {{"Content-Type", "text/encode"}};
}

http::TaskPtr NetworkHelper::GET(const std::string& url, const http::Parameters& parameters, JSONSuccess success,
                                 Failure failure) {
  return GET(url, parameters, {}, std::move(success), std::move(failure));
}

http::TaskPtr NetworkHelper::GET(const std::string& url, const http::Parameters& parameters,
                                 const http::Headers& headers, JSONSuccess success, Failure failure) {
  // client() comes before the headers are read, because it runs the set-up that fills them.
  http::ClientPtr c = client();
  http::Request r = baseRequest(http::urlWithQuery(url, parameters));
  {
    Session& s = session();
    std::lock_guard lock(s.m);
    r.headers = s.headers;
  }
  // Extra headers are appended and do not replace a session header of the same name.
  for (const auto& h : headers) r.headers.push_back(h);
  r.maxBodyBytes = kMaxJSONReplyBytes;
  return trackedGet(c, std::move(r), std::move(failure), [success = std::move(success)](const http::Response& response) {
    // Decoded off the main queue; the value comes back to it.
    workQueue()->async([body = response.body, success] {
      // Held by pointer so that passing the result between queues does not copy the whole JSON
      // tree.
      auto value = std::make_shared<std::optional<nlohmann::json>>(decodeJSON(body));
      dispatch::mainQueue()->async([value, success] {
        if (success) success(*value);
      });
    });
  });
}

http::TaskPtr NetworkHelper::getDataWithURL(const std::string& url, size_t maxBytes, DataSuccess success,
                                            Failure failure) {
  // Checked before client(), so a refused URL starts no request.
  if (http::urlScheme(url) != "https") {
    postFailure(std::move(failure), {http::ErrorCode::BadRequest, "not an https URL: " + url});
    return nullptr;
  }
  http::ClientPtr c = client();
  http::Request r = baseRequest(url);
  r.httpsOnly = true;
  r.maxBodyBytes = maxBytes;
  return trackedGet(c, std::move(r), std::move(failure), [success = std::move(success)](const http::Response& response) {
    if (success) success(response.body);
  });
}

http::TaskPtr NetworkHelper::downloadWithURL(const std::string& url, const std::optional<std::string>& fileDir,
                                             ProgressBlock progress, FileSuccess success, Failure failure) {
  // The address came from an unauthenticated reply: nothing but https.
  if (http::urlScheme(url) != "https") {
    postFailure(std::move(failure), {http::ErrorCode::BadRequest, "not an https URL: " + url});
    return nullptr;
  }
  const std::string dirName = fileDir.value_or(kDefaultDownloadFolder);
  // The name must come through unchanged: "a/b" would be reduced to "b", which differs, and ".."
  // gives nothing, which differs too. The folder thus stays directly below cachesFolder().
  if (acceptableFileName(dirName) != dirName) {
    postFailure(std::move(failure), {http::ErrorCode::BadRequest, "not a folder name: " + dirName});
    return nullptr;
  }
  const std::filesystem::path folder = cachesFolder() / dirName;
  http::ClientPtr c = client();
  http::Request r = baseRequest(url);
  r.httpsOnly = true;
  auto slot = std::make_shared<TaskSlot>();
  http::DownloadHandlers handlers;
  handlers.progress = [progress = std::move(progress)](const http::Progress& p) {
    if (progress) progress(p);
  };
  handlers.completion = [slot, url, folder, success = std::move(success), failure = std::move(failure)](
                            const http::Response& response, const std::filesystem::path& file,
                            const std::optional<http::Error>& err) {
    removeTask(slot->id);
    if (err) {
      if (failure) failure(*err);
      return;
    }
    // After a redirect the final address names the file, not the one asked for.
    const std::string source = response.effectiveUrl.empty() ? url : response.effectiveUrl;
    const auto name = downloadFileName(response.header("content-disposition"), source);
    std::error_code ec;
    if (!name) {
      // The temporary file is this block's to remove once the download has succeeded but cannot be
      // kept.
      std::filesystem::remove(file, ec);
      LOG_WARN("download of {} refused: the server suggested no usable file name", url);
      if (failure) failure({http::ErrorCode::BadRequest, "no usable file name", response.status});
      return;
    }
    const std::filesystem::path target = folder / *name;
    // Both names lie in the same folder, so this is a plain rename without copying. On POSIX it
    // replaces a file already there under that name.
    std::filesystem::rename(file, target, ec);
    if (ec) {
      std::filesystem::remove(file, ec);
      LOG_WARN("download of {} could not be moved to {}", url, target.string());
      if (failure) failure({http::ErrorCode::File, "cannot rename to " + target.string(), response.status});
      return;
    }
    LOG_INFO("downloaded {} to {}", url, target.string());
    if (success) success(fileURLForPath(target));
  };
  auto task = c->download(std::move(r), folder, std::move(handlers));
  if (task) slot->id = task->identifier();
  // Listed once started; a null task is skipped by addTask().
  addTask(task);
  return task;
}

std::vector<http::TaskPtr> NetworkHelper::allSessionTask() {
  Session& s = session();
  std::lock_guard lock(s.m);
  // A copy, so the caller can walk it while tasks come and go.
  return s.tasks;
}

std::filesystem::path NetworkHelper::cachesFolder() {
  // A relative or empty value is passed over, and HOME is tried next.
  if (const char* x = std::getenv("XDG_CACHE_HOME"); x && *x == '/') return x;
  if (const char* home = std::getenv("HOME"); home && *home) return std::filesystem::path(home) / ".cache";
  return std::filesystem::temp_directory_path();
}

std::string NetworkHelper::fileURLForPath(const std::filesystem::path& path) {
  std::string out = "file://";
  // Made absolute because pathForFileURL() accepts only a path that starts with '/'.
  const std::string p = std::filesystem::absolute(path).lexically_normal().string();
  size_t start = 0;
  while (start <= p.size()) {
    const size_t slash = p.find('/', start);
    const std::string_view part =
        std::string_view(p).substr(start, slash == std::string::npos ? std::string::npos : slash - start);
    out += http::percentEncode(part);
    if (slash == std::string::npos) break;
    out.push_back('/');
    start = slash + 1;
  }
  return out;
}

std::optional<std::filesystem::path> NetworkHelper::pathForFileURL(const std::string& url) {
  constexpr std::string_view prefix = "file://";
  // Searching backwards from position 0 can match only at the start, so this is a prefix test.
  if (url.rfind(prefix, 0) != 0) return std::nullopt;
  std::string rest = url.substr(prefix.size());
  if (rest.empty() || rest.front() != '/') return std::nullopt;  // a host part is not ours
  // Undoes the encoding of fileURLForPath().
  return std::filesystem::path(http::percentDecode(rest));
}

void NetworkHelper::setClient(http::ClientPtr c) {
  Session& s = session();
  std::lock_guard lock(s.m);
  // Applies to requests started from now on; null brings back the curl client at the next one.
  s.client = std::move(c);
}

void NetworkHelper::setRequestTimeout(std::chrono::milliseconds timeout) {
  Session& s = session();
  std::lock_guard lock(s.m);
  configureLocked(s);  // first, so the set-up does not undo this
  s.timeout = timeout;
}

std::chrono::milliseconds NetworkHelper::requestTimeout() {
  Session& s = session();
  std::lock_guard lock(s.m);
  return s.timeout;
}

void NetworkHelper::setSettings(defaults::Defaults* settings) {
  Session& s = session();
  std::lock_guard lock(s.m);
  // Only the pointer is kept, and baseRequest() reads through it at each request.
  s.settings = settings;
}

void NetworkHelper::setWorkQueue(dispatch::QueuePtr queue) {
  Session& s = session();
  std::lock_guard lock(s.m);
  s.workQueue = std::move(queue);
}

}  // namespace pivra::update
