#pragma once
// What the FTP client's tests share: a scratch folder with files of known bytes, and a recorder
// of one upload's progress and completions.

#include <stdlib.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "Utils/FTPManager/QZTFtpRequest.h"
#include "support/loopback_peer/loopback_peer.h"

namespace pivra::ftp::testing {

class ScratchFolder {
 public:
  ScratchFolder() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "pivra-ftp-XXXXXX").string();
    if (char* d = mkdtemp(tmpl.data())) dir_ = d;
  }
  ~ScratchFolder() {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  const std::filesystem::path& dir() const { return dir_; }
  std::filesystem::path write(const std::string& name, const std::string& bytes) const {
    const auto p = dir_ / name;
    std::ofstream(p, std::ios::binary) << bytes;
    return p;
  }

 private:
  std::filesystem::path dir_;
};

inline std::string pattern(size_t n, uint32_t seed = 1) {
  const auto b = pivra::test::patternBytes(n, seed);
  return std::string(b.begin(), b.end());
}

inline std::string readFile(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Records what the client reports for the uploads it is handed to.
class Outcome {
 public:
  QZTFtpRequest::ProgressBlock progress() {
    return [this](uint64_t done, float fraction) {
      std::lock_guard<std::mutex> lock(m_);
      progress_.push_back({done, fraction});
      if (onProgress_) onProgress_(done, fraction);
    };
  }
  QZTFtpRequest::CompleteBlock complete() {
    return [this](const QZTFtpRequest::Result&, const std::optional<QZTFtpRequest::Error>& e) {
      // Notified under the lock: a waiter that then returns may destroy the recorder at once.
      std::lock_guard<std::mutex> lock(m_);
      completions_.push_back(e);
      cv_.notify_all();
    };
  }
  // Runs on the data queue at each progress report (a test cancels from there).
  void setOnProgress(std::function<void(uint64_t, float)> f) {
    std::lock_guard<std::mutex> lock(m_);
    onProgress_ = std::move(f);
  }
  bool waitForCompletions(size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    std::unique_lock<std::mutex> lock(m_);
    return cv_.wait_for(lock, timeout, [&] { return completions_.size() >= n; });
  }
  std::vector<std::optional<QZTFtpRequest::Error>> completions() const {
    std::lock_guard<std::mutex> lock(m_);
    return completions_;
  }
  std::vector<std::pair<uint64_t, float>> progressReports() const {
    std::lock_guard<std::mutex> lock(m_);
    return progress_;
  }
  // The one completion's error code (0 for success); -1 when there was not exactly one.
  int64_t onlyCode() const {
    std::lock_guard<std::mutex> lock(m_);
    if (completions_.size() != 1) return -1;
    return completions_[0] ? completions_[0]->code : 0;
  }

 private:
  mutable std::mutex m_;
  std::condition_variable cv_;
  std::vector<std::optional<QZTFtpRequest::Error>> completions_;
  std::vector<std::pair<uint64_t, float>> progress_;
  std::function<void(uint64_t, float)> onProgress_;
};

}  // namespace pivra::ftp::testing
