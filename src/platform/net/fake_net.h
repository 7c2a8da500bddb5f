#pragma once
// In-process stand-ins for the Wi-Fi name and the reachability monitor, for tests of the code
// above them. Safe from any thread.

#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/net/reachability.h"
#include "platform/net/wifi.h"

namespace pivra::net {

// A Wi-Fi client whose interface answers scripted names: each ssid() takes the next scripted
// answer, and the last one given keeps answering once the script is used up.
class FakeWifiClient : public WifiClient {
 public:
  // false: interface() gives null (no NetworkManager, no Wi-Fi device).
  void setHasInterface(bool has);
  void setSsid(std::optional<std::string> ssid);                  // every read from now on
  void scriptSsids(std::deque<std::optional<std::string>> answers);  // then the last one
  int interfaceCalls() const;
  int ssidReads() const;
  // What otherPrimaryConnection() answers (default none).
  void setOtherPrimaryConnection(std::optional<OtherConnection> connection);

  std::shared_ptr<WifiInterface> interface() override;
  std::optional<OtherConnection> otherPrimaryConnection() override;

 private:
  struct State;
  std::shared_ptr<State> state_ = makeState();
  static std::shared_ptr<State> makeState();
};

// A monitor that reports only when told; start() reports the current status like the real one.
// Make it with std::make_shared (its reports hold it weakly).
class FakeReachabilityMonitor : public ReachabilityMonitor,
                                public std::enable_shared_from_this<FakeReachabilityMonitor> {
 public:
  void setStatusHandler(dispatch::QueuePtr queue, StatusHandler handler) override;
  void start() override;
  void stop() override;
  ReachabilityStatus status() const override;
  NetworkPath path() const override { return {}; }

  // Sets the status and reports it (when running), on the handler's queue.
  void report(ReachabilityStatus status);
  bool running() const;
  int starts() const;

 private:
  void post(ReachabilityStatus status);
  mutable std::mutex mutex_;
  dispatch::QueuePtr queue_;
  StatusHandler handler_;
  ReachabilityStatus status_ = ReachabilityStatus::Reachable;
  bool running_ = false;
  int starts_ = 0;
  uint64_t generation_ = 0;
};

}  // namespace pivra::net
