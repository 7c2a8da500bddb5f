#pragma once
// A session manager stand-in for the reverse screen's tests: records what the screen sends and
// keeps the blocks it registers so a test can play the live channel and the end of the cast.

#include <functional>
#include <mutex>
#include <vector>

#include "Screen/vc/reverse/ReverseSessionPort.h"

namespace pivra::test {

class RecordingPort : public reverse::ReverseSessionPort {
 public:
  void sendControlMessage(const reverse::Bytes& message) override {
    std::lock_guard lock(m);
    sent.push_back(message);
  }
  void onGetBeginReverse(std::function<void(const reverse::Bytes&)> block) override {
    std::lock_guard lock(m);
    reverseData = std::move(block);
  }
  void severChangeEndAction(std::function<void()> block) override {
    std::lock_guard lock(m);
    endAction = std::move(block);
  }
  void sendEndAction() override {
    std::lock_guard lock(m);
    ++endActions;
  }

  // Plays one live-channel chunk as the channel would.
  void deliver(const reverse::Bytes& chunk) {
    std::function<void(const reverse::Bytes&)> block;
    {
      std::lock_guard lock(m);
      block = reverseData;
    }
    if (block) block(chunk);
  }
  std::vector<reverse::Bytes> messages() {
    std::lock_guard lock(m);
    return sent;
  }

  std::mutex m;
  std::vector<reverse::Bytes> sent;
  std::function<void(const reverse::Bytes&)> reverseData;
  std::function<void()> endAction;
  int endActions = 0;
};

}  // namespace pivra::test
