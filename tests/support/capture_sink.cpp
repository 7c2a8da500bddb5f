/*
 * Records log messages in memory so that a test can search or print them. The constructor
 * registers a sink with the logger and the destructor takes it out again; in between, logged
 * messages are appended under the sink's mutex. Readers flush the logger, copy the lines under
 * that same mutex and work on the copy.
 */
#include "support/capture_sink.h"

#include <spdlog/sinks/base_sink.h>

#include "platform/log/log.h"

namespace pivra::test {

struct CaptureSink::Sink final : spdlog::sinks::base_sink<std::mutex> {
  std::vector<std::string> captured;

  Sink() { set_pattern("%v"); }

  std::vector<std::string> snapshot() {
    std::lock_guard<std::mutex> lock(mutex_);
    return captured;
  }
  void reset() {
    std::lock_guard<std::mutex> lock(mutex_);
    captured.clear();
  }

 protected:
  // Runs with base_sink's mutex already held, so it must not call snapshot() or reset(), which
  // would lock it again.
  void sink_it_(const spdlog::details::log_msg& msg) override {
    spdlog::memory_buf_t buf;
    formatter_->format(msg, buf);
    std::string line(buf.data(), buf.size());
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    captured.push_back(std::move(line));
  }
  void flush_() override {}
};

CaptureSink::CaptureSink() : sink_(std::make_shared<Sink>()) { log::addSink(sink_); }

CaptureSink::~CaptureSink() { log::removeSink(sink_); }

// Each reader first waits for the asynchronous logger, so whatever was logged before the call
// is seen.
std::vector<std::string> CaptureSink::lines() const {
  log::flush();
  return sink_->snapshot();
}

std::string CaptureSink::folded() const {
  std::string out;
  const auto all = lines();
  for (size_t i = 0; i < all.size();) {
    // j runs to the first line that differs: a, a, b, a gives "a  (x2)", "b", "a".
    size_t j = i + 1;
    while (j < all.size() && all[j] == all[i]) ++j;
    out += all[i] + (j - i > 1 ? "  (x" + std::to_string(j - i) + ")" : "") + "\n";
    i = j;
  }
  return out;
}

bool CaptureSink::contains(const std::string& needle) const { return all().find(needle) != std::string::npos; }

std::string CaptureSink::all() const {
  std::string out;
  for (const auto& l : lines()) {
    if (!out.empty()) out += '\n';
    out += l;
  }
  return out;
}

void CaptureSink::clear() {
  log::flush();
  sink_->reset();
}

}  // namespace pivra::test
