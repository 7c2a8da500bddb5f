#pragma once
// The HTTP client: GET with headers and an idle time-out, and downloads into a file with
// progress. One client is one session: its transfers run on a worker thread of its own, and
// every handler is posted to the delivery queue (the main queue unless another is given), never
// called on the worker and never synchronously from the call that started the transfer.
//
// - The time-out is an idle limit, not a total: connecting (TCP and TLS) may take that long,
//   and a transfer is dropped once it has moved no byte for that long. A slow but steady
//   download is never cut off.
// - TLS peers are always verified (peer and host name); `caFile` replaces the system's trust
//   store (tests trust their own CA with it, never by switching verification off).
// - `httpsOnly` limits the first request and every redirect to https; otherwise http and https
//   (never file:, ftp: or the rest of what the library speaks). At most `maxRedirects`.
// - A status outside 200 to 299 is an error (ErrorCode::HttpStatus) with the response kept.
// - A body is never taken beyond its announced Content-Length (a chunked body may say more
//   than its length), nor beyond the request's limit (maxBodyBytes for a GET, maxFileBytes for
//   a download): the transfer ends with ErrorCode::TooLarge, and a download leaves no file.
// - Proxies come from the usual environment variables.
//
// Handlers of one transfer arrive in order: progress reports, then the completion, once. After
// cancel() no progress report starts; the completion still comes, with ErrorCode::Cancelled
// (unless it had already been posted).

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/dispatch/dispatch.h"

namespace pivra::http {

using Header = std::pair<std::string, std::string>;
using Headers = std::vector<Header>;
using Parameters = std::vector<std::pair<std::string, std::string>>;

inline constexpr std::chrono::milliseconds kDefaultIdleTimeout{15000};
inline constexpr long kDefaultMaxRedirects = 5;
// Bodies of GET replies beyond this are refused (ErrorCode::TooLarge) before they grow.
inline constexpr size_t kDefaultMaxBodyBytes = 4 * 1024 * 1024;
// Downloads beyond this are refused (ErrorCode::TooLarge) and their file removed.
inline constexpr uint64_t kDefaultMaxFileBytes = uint64_t{2} * 1024 * 1024 * 1024;

struct Request {
  std::string url;  // the whole URL, query included
  Headers headers;
  std::chrono::milliseconds idleTimeout = kDefaultIdleTimeout;
  bool httpsOnly = false;
  long maxRedirects = kDefaultMaxRedirects;
  std::string caFile;  // empty: the system's trust store
  size_t maxBodyBytes = kDefaultMaxBodyBytes;    // GET only
  uint64_t maxFileBytes = kDefaultMaxFileBytes;  // downloads only
};

struct Response {
  long status = 0;
  // Of the last response after redirects; names in lower case, values trimmed.
  Headers headers;
  std::string effectiveUrl;
  std::string body;  // GET only
  // The first value of the header (name in any case), or empty.
  std::string header(std::string_view name) const;
};

enum class ErrorCode {
  BadRequest,   // not a URL, or a scheme that is not allowed
  Timeout,      // connecting took too long, or no byte moved for the idle limit
  Transport,    // name resolution, refused connection, reset, too many redirects
  Tls,          // the peer's certificate did not verify, or the handshake failed
  HttpStatus,   // a status outside 200 to 299
  TooLarge,     // a body above the limit, or beyond its announced Content-Length
  File,         // the download's file could not be made or written
  Cancelled,
};

struct Error {
  ErrorCode code = ErrorCode::Transport;
  std::string message;
  long status = 0;  // the HTTP status when one arrived
};
std::string_view errorCodeName(ErrorCode code);

struct Progress {
  int64_t completed = 0;
  int64_t total = -1;  // -1: the server sent no length
};

class Task {
 public:
  virtual ~Task() = default;
  virtual void cancel() = 0;
  virtual uint64_t identifier() const = 0;
  virtual const std::string& url() const = 0;
};
using TaskPtr = std::shared_ptr<Task>;

using GetCompletion = std::function<void(const Response&, const std::optional<Error>&)>;

struct DownloadHandlers {
  std::function<void(const Progress&)> progress;
  // On success `file` is a new file in the download's folder, under a hidden temporary name,
  // holding the whole body; it is the handler's to rename or remove. On error no file is left.
  std::function<void(const Response&, const std::filesystem::path& file, const std::optional<Error>&)> completion;
};

class Client {
 public:
  virtual ~Client() = default;
  virtual TaskPtr get(Request request, GetCompletion completion) = 0;
  // Downloads into `folder` (made, mode 0700, when missing).
  virtual TaskPtr download(Request request, std::filesystem::path folder, DownloadHandlers handlers) = 0;
};
using ClientPtr = std::shared_ptr<Client>;

// The libcurl session. Handlers go to `delivery` (null: the main queue).
ClientPtr createCurlClient(dispatch::QueuePtr delivery = nullptr);

// `url` with the parameters appended as a query ("?" or "&"), keys and values percent-encoded.
std::string urlWithQuery(const std::string& url, const Parameters& parameters);
// RFC 3986: everything but the unreserved characters becomes %XX.
std::string percentEncode(std::string_view text);
std::string percentDecode(std::string_view text);
// The scheme of a URL in lower case ("https"), or empty when it has none.
std::string urlScheme(std::string_view url);

// The prefix of the temporary names of downloads in progress.
inline constexpr std::string_view kTemporaryDownloadPrefix = ".pivra-download-";

}  // namespace pivra::http
