#pragma once
// A scripted HTTP client for tests of the layers above: it records every request and answers
// only when the test says so. Answers are posted to the delivery queue like the real client's.
// Thread-safe; the test usually drives it from the main queue.

#include <mutex>
#include <vector>

#include "platform/http/http.h"

namespace pivra::http {

class FakeHttpClient final : public Client {
 public:
  struct Recorded {
    uint64_t id = 0;
    Request request;
    bool isDownload = false;
    std::filesystem::path folder;
    bool cancelled = false;
    bool answered = false;
  };

  explicit FakeHttpClient(dispatch::QueuePtr delivery = nullptr) : delivery_(std::move(delivery)) {}

  TaskPtr get(Request request, GetCompletion completion) override;
  TaskPtr download(Request request, std::filesystem::path folder, DownloadHandlers handlers) override;

  std::vector<Recorded> requests() const;
  size_t count() const;

  // Answers request `index` (in order of arrival). A status outside 200 to 299 is an error, as
  // with the real client.
  void respond(size_t index, Response response);
  void fail(size_t index, Error error);
  void progress(size_t index, Progress progress);
  // Writes `body` into a temporary file of the request's folder and completes the download.
  void finishDownload(size_t index, Response response, const std::string& body);

 private:
  struct Entry {
    Recorded recorded;
    GetCompletion getCompletion;
    DownloadHandlers handlers;
    std::shared_ptr<std::atomic<bool>> cancelled = std::make_shared<std::atomic<bool>>(false);
  };
  class FakeTask;
  void post(dispatch::Block block);
  Entry* entry(size_t index);

  dispatch::QueuePtr delivery_;
  mutable std::mutex m_;
  std::vector<std::shared_ptr<Entry>> entries_;
  uint64_t nextId_ = 1;
};

}  // namespace pivra::http
