#pragma once
// Captures every log line for the life of the object (added to the default logger).

#include <mutex>
#include <string>
#include <vector>

#include <spdlog/sinks/base_sink.h>

namespace pivra::test {

class CaptureSink {
 public:
  CaptureSink();
  ~CaptureSink();
  std::vector<std::string> lines() const;  // formatted messages, in order
  bool contains(const std::string& needle) const;
  std::string all() const;                   // lines joined by '\n'
  // Every line, a run of one line told once with its count (for a failure's reader).
  std::string folded() const;
  void clear();

 private:
  struct Sink;
  std::shared_ptr<Sink> sink_;
};

}  // namespace pivra::test
