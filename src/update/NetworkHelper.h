#pragma once
// The application's only door to HTTP: class operations over one process-wide session of the
// HTTP client (platform/http). The version query uses GET, the update's download and its
// signature use the download and the data fetch.
//
// - GET puts the parameters into the query string and sends the session's header
//   "Content-Type: text/encode" (openAES) with any extra headers; a 200 to 299 reply is a
//   success whatever its content type, and its body is decoded as JSON (no value when it is
//   not JSON, or nests deeper than kMaxJSONDepth). A body above kMaxJSONReplyBytes is a
//   failure (TooLarge). The decoding runs on the work queue (the global queue), never on the
//   main queue, so a hostile reply cannot stall the window.
// - Every request has the idle limit of requestTimeout() (15 s): connecting, and each stretch
//   without a byte; never the whole transfer.
// - Downloads and data fetches are https only (also through redirects), TLS verified, at most
//   five redirects. The file is written under a hidden temporary name in the caches folder's
//   "Download" ($XDG_CACHE_HOME, else ~/.cache) and renamed to the name the server suggests
//   once that name passes downloadFileName(). A body beyond its announced length or beyond
//   the setting "updateMaxDownloadBytes" (2 GiB) ends the download as a failure and leaves
//   no file.
// - The setting "updateCAFile" names the CAs to trust instead of the system's (tests).
//
// Call from the main thread; every block runs on the main queue, posted, after the task has
// left allSessionTask().

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/defaults/defaults.h"
#include "platform/dispatch/dispatch.h"
#include "platform/http/http.h"

namespace pivra::update {

class NetworkHelper {
 public:
  using JSONSuccess = std::function<void(const std::optional<nlohmann::json>& value)>;
  using DataSuccess = std::function<void(const std::string& bytes)>;
  using FileSuccess = std::function<void(const std::string& fileURL)>;  // "file://..."
  using ProgressBlock = std::function<void(const http::Progress&)>;
  using Failure = std::function<void(const http::Error&)>;

  NetworkHelper() = delete;

  // A version list is a few hundred bytes; these leave room and no more.
  static constexpr size_t kMaxJSONReplyBytes = 256 * 1024;
  static constexpr size_t kMaxJSONDepth = 32;
  // `body` as JSON, or nothing when it is not JSON or nests arrays and objects deeper than
  // `maxDepth` (refused before anything is built).
  static std::optional<nlohmann::json> decodeJSON(std::string_view body, size_t maxDepth = kMaxJSONDepth);

  static http::TaskPtr GET(const std::string& url, const http::Parameters& parameters, JSONSuccess success,
                           Failure failure);
  static http::TaskPtr GET(const std::string& url, const http::Parameters& parameters, const http::Headers& headers,
                           JSONSuccess success, Failure failure);
  // A small https body (at most `maxBytes`), unparsed.
  static http::TaskPtr getDataWithURL(const std::string& url, size_t maxBytes, DataSuccess success, Failure failure);
  // Into cachesFolder()/fileDir ("Download" when none). Null, and the failure posted, when the
  // URL is not https or `fileDir` is no plain folder name.
  static http::TaskPtr downloadWithURL(const std::string& url, const std::optional<std::string>& fileDir,
                                       ProgressBlock progress, FileSuccess success, Failure failure);
  // Every task from its start until its completion has run.
  static std::vector<http::TaskPtr> allSessionTask();
  // Sets the session's header "Content-Type: text/encode" (applied at first use).
  static void openAES();

  static std::filesystem::path cachesFolder();
  static std::string fileURLForPath(const std::filesystem::path& path);
  // The path of a "file://" URL; nothing for other URLs.
  static std::optional<std::filesystem::path> pathForFileURL(const std::string& url);

  // ---- configuration (tests) -----------------------------------------------------------------
  // The client behind the session; null: libcurl.
  static void setClient(http::ClientPtr client);
  static void setRequestTimeout(std::chrono::milliseconds timeout);
  static std::chrono::milliseconds requestTimeout();
  // The store the CA-file and size settings are read from; null: the standard user defaults.
  static void setSettings(defaults::Defaults* settings);
  // Where replies are decoded; null: the global queue.
  static void setWorkQueue(dispatch::QueuePtr queue);
};

}  // namespace pivra::update
