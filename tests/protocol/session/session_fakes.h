#pragma once
// Fakes of the channels under the session manager: a session channel for the request
// dispatcher and the heartbeat, RTCP, media, control and live links. All write into one
// ordered call log, so a test can check the order of effects across channels; connect blocks
// and read handlers are kept so a test can play the channel coming up or data arriving.

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "Socket/RTSPSocketServeManager/SessionChannel.h"
#include "protocol/SessionLinks.h"

namespace pivra::test::session {

class CallLog {
 public:
  void add(std::string s) {
    std::lock_guard g(m_);
    calls_.push_back(std::move(s));
  }
  std::vector<std::string> calls() const {
    std::lock_guard g(m_);
    return calls_;
  }
  void clear() {
    std::lock_guard g(m_);
    calls_.clear();
  }

 private:
  mutable std::mutex m_;
  std::vector<std::string> calls_;
};

inline std::string methodOf(const std::string& text) { return text.substr(0, text.find(' ')); }

class FakeSessionChannel : public SessionChannel {
 public:
  explicit FakeSessionChannel(CallLog& log) : log_(log) {}
  void startConnectWithHostPortSuccess(const std::string& host, int64_t, SessionConnectBlock success) override {
    log_.add("session.connect " + host);
    std::lock_guard g(m_);
    connect_ = std::move(success);
  }
  void sendMessageToServicePortSuccess(const SessionData& data, int64_t, SessionReplyBlock success) override {
    std::string text(data.begin(), data.end());
    log_.add("send " + methodOf(text));
    std::lock_guard g(m_);
    sent_.push_back(std::move(text));
    reply_ = std::move(success);
  }
  void sendActiveToServicePortSuccess(const SessionData& data, int64_t, SessionReplyBlock) override {
    log_.add("send ACTIVE");
  }
  // The channel's connect result.
  void connected(bool ok) {
    SessionConnectBlock b;
    {
      std::lock_guard g(m_);
      b = connect_;
    }
    if (b) b(ok);
  }
  // One chunk to the current reply block.
  void reply(const std::string& text) {
    SessionReplyBlock b;
    {
      std::lock_guard g(m_);
      b = reply_;
    }
    if (b) b(SessionData(text.begin(), text.end()));
  }
  // The latest request's reply block, for a reply handled after later requests went out.
  SessionReplyBlock replyBlock() const {
    std::lock_guard g(m_);
    return reply_;
  }
  std::vector<std::string> sent() const {
    std::lock_guard g(m_);
    return sent_;
  }
  std::vector<std::string> methods() const {
    std::vector<std::string> out;
    for (const auto& s : sent()) out.push_back(methodOf(s));
    return out;
  }
  std::string last() const {
    auto s = sent();
    return s.empty() ? std::string() : s.back();
  }

 private:
  CallLog& log_;
  mutable std::mutex m_;
  SessionConnectBlock connect_;
  SessionReplyBlock reply_;
  std::vector<std::string> sent_;
};

class FakeHeartbeat : public SessionHeartbeatLink {
 public:
  explicit FakeHeartbeat(CallLog& log) : log_(log) {}
  void starSendActive() override { log_.add("heartbeat.start"); }
  void activeInfo(LinkDataBlock block) override {
    std::lock_guard g(m_);
    active_ = std::move(block);
  }
  void stop() override { log_.add("session.stop"); }
  void setLoadingCancelledBlock(std::function<void()> block) override {
    std::lock_guard g(m_);
    cancelled_ = std::move(block);
  }
  // The user's click on the reconnect overlay.
  void cancelReconnect() {
    std::function<void()> b;
    {
      std::lock_guard g(m_);
      b = cancelled_;
    }
    if (b) b();
  }
  void heartbeatReply(const std::string& text) {
    LinkDataBlock b;
    {
      std::lock_guard g(m_);
      b = active_;
    }
    if (b) b(LinkBytes(text.begin(), text.end()));
  }
  bool hasHandler() const {
    std::lock_guard g(m_);
    return static_cast<bool>(active_);
  }

 private:
  CallLog& log_;
  mutable std::mutex m_;
  LinkDataBlock active_;
  std::function<void()> cancelled_;
};

// One side channel (RTCP, media, control or live); "name.write" lines carry hex bytes.
class FakeSide : public RtcpLink, public SideChannelLink {
 public:
  FakeSide(CallLog& log, std::string name) : log_(log), name_(std::move(name)) {}

  void startConnectWithHostPortSuccess(const std::string& host, int64_t port, LinkConnectBlock success) override {
    log_.add(name_ + ".connect " + host + ":" + std::to_string(port));
    std::lock_guard g(m_);
    connect_ = std::move(success);
  }
  void sendMessageToServicePort(const LinkBytes& data, int64_t) override { wrote(data); }
  void sendControllInformation() override {
    log_.add(name_ + ".statePacket");
    std::lock_guard g(m_);
    ++statePackets_;
  }
  void sendControllInformationWithData(const LinkBytes& data) override { wrote(data); }
  void sendMessageToServicePortSuccess(const LinkBytes& data, int64_t, LinkDataBlock success) override {
    {
      std::lock_guard g(m_);
      read_ = std::move(success);
    }
    wrote(data);
  }
  void stop() override { log_.add(name_ + ".stop"); }

  void connected(bool ok) {
    LinkConnectBlock b;
    {
      std::lock_guard g(m_);
      b = connect_;
    }
    if (b) b(ok);
  }
  void read(const LinkBytes& chunk) {
    LinkDataBlock b;
    {
      std::lock_guard g(m_);
      b = read_;
    }
    if (b) b(chunk);
  }
  std::vector<LinkBytes> writes() const {
    std::lock_guard g(m_);
    return writes_;
  }
  int statePackets() const {
    std::lock_guard g(m_);
    return statePackets_;
  }

 private:
  void wrote(const LinkBytes& data) {
    static const char* hex = "0123456789abcdef";
    std::string s;
    for (auto b : data) {
      s += hex[b >> 4];
      s += hex[b & 15];
    }
    log_.add(name_ + ".write " + s);
    std::lock_guard g(m_);
    writes_.push_back(data);
  }
  CallLog& log_;
  const std::string name_;
  mutable std::mutex m_;
  LinkConnectBlock connect_;
  LinkDataBlock read_;
  std::vector<LinkBytes> writes_;
  int statePackets_ = 0;
};

}  // namespace pivra::test::session
