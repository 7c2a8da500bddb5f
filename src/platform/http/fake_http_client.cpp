/*
 * Keeps requests in memory and sends nothing: get() and download() file an entry and return a
 * task, and the entry waits until respond(), fail() or finishDownload() settles it by its index.
 * Settling marks the entry answered, so a second answer or late progress is dropped. Handlers are
 * copied out of the entry and run from a block on the delivery queue, not inside the call that
 * settles it. A task and its entry share one cancel flag, which the answering methods read.
 */
#include "platform/http/fake_http_client.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <fstream>

namespace pivra::http {

// Cancelling only sets the shared flag; no completion is posted until the entry is answered.
class FakeHttpClient::FakeTask final : public Task {
 public:
  FakeTask(uint64_t id, std::string url, std::shared_ptr<std::atomic<bool>> cancelled)
      : id_(id), url_(std::move(url)), cancelled_(std::move(cancelled)) {}
  void cancel() override { cancelled_->store(true); }
  uint64_t identifier() const override { return id_; }
  const std::string& url() const override { return url_; }

 private:
  uint64_t id_;
  std::string url_;
  std::shared_ptr<std::atomic<bool>> cancelled_;
};

TaskPtr FakeHttpClient::get(Request request, GetCompletion completion) {
  auto e = std::make_shared<Entry>();
  e->recorded.request = std::move(request);
  e->getCompletion = std::move(completion);
  std::lock_guard lock(m_);
  // Taking the id and appending under one lock keeps both in step: index 0 has id 1, index 1 has
  // id 2.
  e->recorded.id = nextId_++;
  entries_.push_back(e);
  return std::make_shared<FakeTask>(e->recorded.id, e->recorded.request.url, e->cancelled);
}

TaskPtr FakeHttpClient::download(Request request, std::filesystem::path folder, DownloadHandlers handlers) {
  auto e = std::make_shared<Entry>();
  e->recorded.request = std::move(request);
  e->recorded.isDownload = true;
  e->recorded.folder = std::move(folder);
  e->handlers = std::move(handlers);
  std::lock_guard lock(m_);
  e->recorded.id = nextId_++;
  entries_.push_back(e);
  return std::make_shared<FakeTask>(e->recorded.id, e->recorded.request.url, e->cancelled);
}

std::vector<FakeHttpClient::Recorded> FakeHttpClient::requests() const {
  std::lock_guard lock(m_);
  std::vector<Recorded> out;
  for (const auto& e : entries_) {
    Recorded r = e->recorded;
    // The stored record's own field is not updated by a cancel, so the copy takes the flag's
    // current value.
    r.cancelled = e->cancelled->load();
    out.push_back(std::move(r));
  }
  return out;
}

size_t FakeHttpClient::count() const {
  std::lock_guard lock(m_);
  return entries_.size();
}

FakeHttpClient::Entry* FakeHttpClient::entry(size_t index) {
  std::lock_guard lock(m_);
  // The pointer outlives the lock because entries are never removed and each is its own
  // allocation, so growth of the vector does not move them.
  return index < entries_.size() ? entries_[index].get() : nullptr;
}

void FakeHttpClient::post(dispatch::Block block) { (delivery_ ? delivery_ : dispatch::mainQueue())->async(std::move(block)); }

void FakeHttpClient::respond(size_t index, Response response) {
  Entry* e = entry(index);
  if (!e || e->recorded.answered) return;
  e->recorded.answered = true;
  std::optional<Error> err;
  // Cancellation outranks the status: a cancelled request answered with 200 still completes as
  // Cancelled, while an uncancelled 404 gives HttpStatus with status 404.
  if (e->cancelled->load()) err = Error{ErrorCode::Cancelled, "cancelled"};
  else if (response.status < 200 || response.status > 299)
    err = Error{ErrorCode::HttpStatus, "HTTP status " + std::to_string(response.status), response.status};
  if (e->recorded.isDownload) {
    auto handler = e->handlers.completion;
    post([handler, response, err] {
      // A download settled here always ends in an error, even with status 200; finishDownload() is
      // the way to succeed.
      if (handler) handler(response, {}, err ? err : Error{ErrorCode::Transport, "no body"});
    });
    return;
  }
  auto handler = e->getCompletion;
  post([handler, response, err] {
    if (handler) handler(response, err);
  });
}

void FakeHttpClient::fail(size_t index, Error error) {
  Entry* e = entry(index);
  if (!e || e->recorded.answered) return;
  e->recorded.answered = true;
  if (e->recorded.isDownload) {
    auto handler = e->handlers.completion;
    post([handler, error] {
      if (handler) handler(Response{}, {}, error);
    });
  } else {
    auto handler = e->getCompletion;
    post([handler, error] {
      if (handler) handler(Response{}, error);
    });
  }
}

void FakeHttpClient::progress(size_t index, Progress p) {
  Entry* e = entry(index);
  if (!e || !e->recorded.isDownload || e->recorded.answered) return;
  auto handler = e->handlers.progress;
  auto cancelled = e->cancelled;
  post([handler, cancelled, p] {
    // The flag is read when the block runs, so a cancel made after posting still suppresses the
    // report.
    if (!cancelled->load() && handler) handler(p);
  });
}

void FakeHttpClient::finishDownload(size_t index, Response response, const std::string& body) {
  Entry* e = entry(index);
  if (!e || !e->recorded.isDownload || e->recorded.answered) return;
  e->recorded.answered = true;
  auto handler = e->handlers.completion;
  // Checked before the folder or file is made, so a cancelled download leaves nothing on disk.
  if (e->cancelled->load()) {
    post([handler] {
      if (handler) handler(Response{}, {}, Error{ErrorCode::Cancelled, "cancelled"});
    });
    return;
  }
  std::error_code ec;
  // A failure here is not reported by itself; it surfaces when the file cannot be created below.
  std::filesystem::create_directories(e->recorded.folder, ec);
  std::string tmpl = (e->recorded.folder / (std::string(kTemporaryDownloadPrefix) + "XXXXXX")).string();
  // The six X characters must end the template; they are replaced in place, so afterwards tmpl
  // holds the real file name.
  const int fd = ::mkostemp(tmpl.data(), O_CLOEXEC);
  if (fd < 0) {
    post([handler] {
      if (handler) handler(Response{}, {}, Error{ErrorCode::File, "cannot make the file"});
    });
    return;
  }
  size_t done = 0;
  while (done < body.size()) {
    // A write may take fewer bytes than asked, so the next one resumes at the offset reached.
    const ssize_t w = ::write(fd, body.data() + done, body.size() - done);
    if (w <= 0) break;
    done += static_cast<size_t>(w);
  }
  ::close(fd);
  const std::filesystem::path file = tmpl;
  post([handler, response, file] {
    if (handler) handler(response, file, std::nullopt);
  });
}

}  // namespace pivra::http
