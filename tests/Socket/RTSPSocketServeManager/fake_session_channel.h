#pragma once
// A session channel that records what the dispatcher hands it and lets a test play the
// receiver: reply() runs the current reply block, as the real channel does with each chunk.

#include <mutex>
#include <string>
#include <vector>

#include "Socket/RTSPSocketServeManager/SessionChannel.h"

namespace pivra::test {

class FakeSessionChannel : public SessionChannel {
 public:
  enum class Kind { Message, Active };
  struct Sent {
    Kind kind;
    std::string text;
    int64_t port;
  };
  struct Connect {
    std::string host;
    int64_t port;
    SessionConnectBlock block;
  };

  void startConnectWithHostPortSuccess(const std::string& host, int64_t port, SessionConnectBlock success) override {
    std::lock_guard<std::mutex> lock(mutex_);
    connects_.push_back({host, port, success});
  }
  void sendMessageToServicePortSuccess(const SessionData& data, int64_t port, SessionReplyBlock success) override {
    std::lock_guard<std::mutex> lock(mutex_);
    sent_.push_back({Kind::Message, std::string(data.begin(), data.end()), port});
    current_ = std::move(success);
  }
  void sendActiveToServicePortSuccess(const SessionData& data, int64_t port, SessionReplyBlock success) override {
    std::lock_guard<std::mutex> lock(mutex_);
    sent_.push_back({Kind::Active, std::string(data.begin(), data.end()), port});
    activeBlock_ = std::move(success);
  }

  // Hands one chunk to the current reply block (outside the lock, as a reply block may send).
  void reply(const std::string& text) { replyBytes(SessionData(text.begin(), text.end())); }
  void replyBytes(const SessionData& data) {
    SessionReplyBlock b;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      b = current_;
    }
    if (b) b(data);
  }
  // Runs the block given with the last heartbeat (it must do nothing).
  void runActiveBlock(const std::string& text) {
    SessionReplyBlock b;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      b = activeBlock_;
    }
    if (b) b(SessionData(text.begin(), text.end()));
  }
  bool hasReplyBlock() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return static_cast<bool>(current_);
  }

  std::vector<Sent> sent() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return sent_;
  }
  std::vector<Connect> connects() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return connects_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<Sent> sent_;
  std::vector<Connect> connects_;
  SessionReplyBlock current_;
  SessionReplyBlock activeBlock_;
};

}  // namespace pivra::test
