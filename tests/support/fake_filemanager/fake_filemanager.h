#pragma once
// Our fake file manager (fake_filemanager.cpp) on a private bus of the test's own. Link
// pivra_fake_filemanager; PrivateDbus is the one of fake_networkmanager.h.

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "support/child_process.h"
#include "support/fake_networkmanager/fake_networkmanager.h"

namespace pivra::test {

class FakeFileManager {
 public:
  explicit FakeFileManager(const std::string& busAddress) {
    process_ = std::make_unique<ChildProcess>(std::vector<std::string>{FAKE_FILEMANAGER, "--address", busAddress});
    ready_ = process_->readLine(std::chrono::seconds(60)) == std::optional<std::string>("ready");
  }
  bool ready() const { return ready_; }
  // The next call it answered ("ShowFolders file:///..."), or nothing before the time-out.
  std::optional<std::string> nextCall(std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    return process_->readLine(timeout);
  }

 private:
  std::unique_ptr<ChildProcess> process_;
  bool ready_ = false;
};

}  // namespace pivra::test
