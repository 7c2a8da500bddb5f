#pragma once
// What the side-channel tests share: a fresh session state, the scripted receiver with the
// framed handlers on RTCP and control, the manual clock, a log capture, and the completions
// the session manager hands the channels (greeting, read handlers, the ready-to-cast block and
// the echo of received state packets), written here as the session manager does.

#include <gtest/gtest.h>

#include <algorithm>
#include <any>
#include <thread>
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "Socket/ControllSocketServeManager/ControllSocketServeManager.h"
#include "Socket/LiveSocketServeManager/LiveSocketServeManager.h"
#include "Socket/RTCPSocketServeManager/RTCPSocketServeManager.h"
#include "Socket/RTCPSocketServeManager/RtcpStatePacket.h"
#include "Socket/ScreenRecord/ScreenRecordSocketServeManager.h"
#include "platform/notify/notify.h"
#include "protocol/scratch_config.h"
#include "support/capture_sink.h"
#include "support/manual_clock.h"
#include "support/receiver/ReceiverPeer.h"
#include "support/receiver/ext/FramedChannelHandler.h"
#include "support/recorder.h"
#include "support/test_main_loop.h"

namespace pivra::sidetest {

using namespace std::chrono_literals;
using test::Recorder;
using test::receiver::Bytes;
using test::receiver::Channel;
using test::receiver::FramedChannelHandler;
using test::receiver::ReceiverPeer;

inline bool waitFor(const std::function<bool()>& pred, std::chrono::milliseconds timeout = 20s) {
  return test::runUntil(pred, timeout);
}

// The greeting worked out independently of the code under test: decimal text, clamped to int32.
inline Bytes expectedGreeting(const std::string& ssrc) {
  long long v = 0;
  try {
    v = std::stoll(ssrc);
  } catch (...) {
    v = 0;
  }
  if (v > INT32_MAX) v = INT32_MAX;
  if (v < INT32_MIN) v = INT32_MIN;
  const auto u = static_cast<uint32_t>(static_cast<int32_t>(v));
  return {static_cast<uint8_t>(u >> 24), static_cast<uint8_t>(u >> 16), static_cast<uint8_t>(u >> 8),
          static_cast<uint8_t>(u)};
}

inline Bytes bytesOf(std::initializer_list<int> v) {
  Bytes b;
  for (int x : v) b.push_back(static_cast<uint8_t>(x));
  return b;
}

inline Bytes head(const Bytes& b, size_t n) { return Bytes(b.begin(), b.begin() + static_cast<std::ptrdiff_t>(std::min(n, b.size()))); }

class SideChannelFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    peer_.setChannelHandler(Channel::Rtcp, rtcpPeer_);
    peer_.setChannelHandler(Channel::Control, controlPeer_);
    info_.setSsrc(std::string("1122334455"));
    auto& nc = notify::NotificationCenter::defaultCenter();
    tokens_.push_back(nc.addObserver(kRTCPInformation, [this](const notify::Notification& n) {
      if (auto* b = std::any_cast<SocketData>(&n.object)) rtcpInformation_.add(*b);
      // The session manager's echo.
      if (!rtcp_) return;
      if (auto* b = std::any_cast<SocketData>(&n.object)) {
        if (auto echo = RtcpStatePacket::echoFor(*b)) rtcp_->sendControllInformationWithData(*echo);
      }
    }));
    tokens_.push_back(nc.addObserver(kTCPDeConnected, [this](const notify::Notification&) {
      deConnected_.add(dispatch::now());
    }));
  }

  void TearDown() override {
    tokens_.clear();
    for (auto* m : std::initializer_list<SideChannelServeManager*>{rtcp_.get(), media_.get(), control_.get(), live_.get()}) {
      if (m) m->stop();
    }
  }

  // ---- the channels, made on first use -------------------------------------------------
  RTCPSocketServeManager& rtcp() {
    if (!rtcp_) rtcp_ = RTCPSocketServeManager::create(info_);
    return *rtcp_;
  }
  ScreenRecordSocketServeManager& media() {
    if (!media_) media_ = ScreenRecordSocketServeManager::create(info_);
    return *media_;
  }
  ControllSocketServeManager& control() {
    if (!control_) control_ = ControllSocketServeManager::create(info_);
    return *control_;
  }
  LiveSocketServeManager& live() {
    if (!live_) live_ = LiveSocketServeManager::create(info_);
    return *live_;
  }

  // ---- what the session manager does to open each channel --------------------------------
  void connectRTCP(const std::string& host) {
    info_.setRtspStatusType(SessionStatusConnected);
    std::weak_ptr<RTCPSocketServeManager> weak = (rtcp(), rtcp_);
    rtcp_->startConnectWithHostPortSuccess(host, info_.PORT_RTCP(), [this, weak](bool ok) {
      auto m = weak.lock();
      if (!ok || !m) return;
      if (greetingGate_) greetingGate_();
      m->sendMessageToServicePort(sideChannelGreeting(info_), info_.PORT_RTCP());
    });
  }
  void connectControl(const std::string& host) {
    std::weak_ptr<ControllSocketServeManager> weak = (control(), control_);
    control_->startConnectWithHostPortSuccess(host, info_.PORT_CONTROL(), [this, weak](bool ok) {
      auto m = weak.lock();
      if (!ok || !m) return;
      if (greetingGate_) greetingGate_();
      m->sendMessageToServicePortSuccess(sideChannelGreeting(info_), info_.PORT_CONTROL(), [this](const SocketData& d) {
        if (d.size() == 8) controlBlock_.add(d);  // Control_Block
      });
    });
  }
  void connectLive(const std::string& host) {
    std::weak_ptr<LiveSocketServeManager> weak = (live(), live_);
    live_->startConnectWithHostPortSuccess(host, info_.PORT_TCP(), [this, weak](bool ok) {
      auto m = weak.lock();
      if (!ok || !m) return;
      if (greetingGate_) greetingGate_();
      m->sendMessageToServicePortSuccess(sideChannelGreeting(info_), info_.PORT_TCP(),
                                         [this](const SocketData& d) { reverseData_.add(d); });  // RTSP_onGetReverseData_Block
    });
  }
  void connectMedia(const std::string& host) {
    media().startConnectWithHostPortSuccess(host, info_.PORT_TCP(), [this](bool ok) {
      if (!ok) return;
      dispatch::mainQueue()->async([this] { readyToCast_.add(true); });  // RTSP_readyToCast_Block
    });
  }

  // The session is up with this status.
  void session(int64_t status, bool up = true) {
    info_.setRtspStatusType(status);
    info_.setIs_connectRtsp(up);
  }

  size_t logCount(const std::string& needle) const {
    size_t n = 0;
    for (const auto& l : log_.lines()) n += l.find(needle) != std::string::npos;
    return n;
  }

  // Advances virtual time in `step`s up to `total` and returns the offsets (from the start)
  // at which the count of `needle` in the log went up, once per rise.
  std::vector<double> riseTimes(const std::string& needle, dispatch::Duration total,
                                dispatch::Duration step = 500ms,
                                const std::function<void(dispatch::Duration)>& at = {}) {
    std::vector<double> out;
    size_t seen = logCount(needle);
    // What is due now (a first tick "at once") counts as 0.
    if (at) at(0ms);
    clock_.advance(0ms);
    test::drainMainQueue();
    for (size_t i = seen, now = logCount(needle); i < now; ++i) out.push_back(0);
    seen = logCount(needle);
    for (dispatch::Duration t = 0ms; t < total;) {
      if (at) at(t);
      clock_.advance(step);
      t += step;
      // An attempt that fails in real time ends in the log before the next step.
      test::drainMainQueue();
      const size_t now = logCount(needle);
      for (size_t i = seen; i < now; ++i) out.push_back(std::chrono::duration<double>(t).count());
      seen = now;
    }
    return out;
  }

  test::ScratchConfig config_;
  test::ManualClockScope clock_;  // before any timer is made
  test::CaptureSink log_;
  NetServiceInfo info_;
  std::shared_ptr<FramedChannelHandler> rtcpPeer_ = FramedChannelHandler::rtcp();
  std::shared_ptr<FramedChannelHandler> controlPeer_ = FramedChannelHandler::control();
  ReceiverPeer peer_;
  Recorder<SocketData> rtcpInformation_;
  Recorder<SocketData> controlBlock_;
  Recorder<SocketData> reverseData_;
  Recorder<bool> readyToCast_;
  Recorder<dispatch::TimePoint> deConnected_;
  std::function<void()> greetingGate_;  // runs inside a connect block before its greeting
  std::vector<notify::ObserverToken> tokens_;
  // Last: destroyed before everything their blocks use.
  std::shared_ptr<RTCPSocketServeManager> rtcp_;
  std::shared_ptr<ScreenRecordSocketServeManager> media_;
  std::shared_ptr<ControllSocketServeManager> control_;
  std::shared_ptr<LiveSocketServeManager> live_;
};

}  // namespace pivra::sidetest
