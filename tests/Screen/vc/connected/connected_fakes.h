#pragma once
// A fake of the session manager as the connected screen uses it: it keeps the registered
// handlers and writes every registration and request into a log (thread-safe).
#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

#include "Screen/vc/connected/ConnectedPorts.h"

namespace pivra::test::connected {

class Log {
 public:
  void add(std::string s) {
    std::lock_guard g(m_);
    lines_.push_back(std::move(s));
  }
  std::vector<std::string> all() const {
    std::lock_guard g(m_);
    return lines_;
  }
  void clear() {
    std::lock_guard g(m_);
    lines_.clear();
  }
  size_t count(const std::string& s) const {
    std::lock_guard g(m_);
    return size_t(std::count(lines_.begin(), lines_.end(), s));
  }

 private:
  mutable std::mutex m_;
  std::vector<std::string> lines_;
};

class FakePort : public ConnectedSessionPort {
 public:
  explicit FakePort(Log& log) : log_(log) {}
  void severChangeBeginReverse(Block b) override { beginReverse = std::move(b), log_.add("reg beginReverse"); }
  void severChangeDisConnectRTSP(Block b) override { disconnect = std::move(b), log_.add("reg disConnect"); }
  void severChangeBeginCast(Block b) override { beginCast = std::move(b), log_.add("reg beginCast"); }
  void onGetBeginCast(BoolBlock b) override { readyToCast = std::move(b), log_.add("reg readyToCast"); }
  void onGetModeratorControl(Block b) override { moderator = std::move(b), log_.add("reg moderatorControl"); }
  void severChangeModeratorControlReady(Block b) override { ready = std::move(b), log_.add("reg ready"); }
  void sendBeginCast() override { log_.add("send beginCast"); }
  void beginCastReady() override { log_.add("send beginCastReady"); }
  void sendBeginReverse(BoolBlock) override { log_.add("send beginReverse"); }
  void sendEndAction() override { log_.add("send end"); }
  void sendCancelModeratorControl() override { log_.add("send cancel"); }
  void sendAgreeModeratorControl() override { log_.add("send agree"); }
  void sendNeedModeratorControl() override { log_.add("send need"); }
  void sendRefuseModeratorControl() override { log_.add("send refuse"); }
  void sendTimeoutModeratorControl() override { log_.add("send timeout"); }
  void sendDisConnectRTSP() override { log_.add("send disconnect"); }

  Block beginReverse, disconnect, beginCast, moderator, ready;
  BoolBlock readyToCast;

 private:
  Log& log_;
};

}  // namespace pivra::test::connected
