#pragma once
// Network reachability: whether this computer is on a network it can reach receivers on, and
// a report each time that network changes.
//
//   auto monitor = net::createReachabilityMonitor();
//   monitor->setStatusHandler(queue, [](net::ReachabilityStatus s) { ... });
//   monitor->start();
//
// - The handler runs on the queue it was given (the main queue when that is null): once
//   shortly after start(), then after every change of the network path, whatever the status.
//   A change is settled first: a burst of kernel events (a Wi-Fi hand-over is a dozen) gives one
//   report, kSettleDelay after the last event, at most kMaxSettleDelay after the first.
// - The path is what the IPv4 session can use: the interfaces that are up, have a carrier, are
//   not loopback and hold an IPv4 address, with those addresses, and which of them carry an
//   IPv4 default route. Reachable means the path has an interface (a LAN without a default
//   route counts: receivers are on the LAN). An interface without an IPv4 address (a cable
//   plugged in before its lease) is no change yet.
// - start() on a running monitor starts it afresh (and reports again). No handler call starts
//   after stop() returns (one running on another queue may finish).
// - The Linux monitor reads rtnetlink (link, IPv4 address and route events). Its sockets are
//   opened by start() on the calling thread, so they belong to that thread's network namespace.
//   When they cannot be opened (or the path cannot be read at start) it reports Unknown once.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/dispatch/dispatch.h"

namespace pivra::net {

enum class ReachabilityStatus { Unknown = -1, NotReachable = 0, Reachable = 1 };
const char* toString(ReachabilityStatus status);

inline constexpr std::chrono::milliseconds kSettleDelay{250};
inline constexpr std::chrono::milliseconds kMaxSettleDelay{1000};

struct NetworkPath {
  struct Interface {
    int index = 0;
    std::string name;
    std::vector<std::string> ipv4;  // "a.b.c.d/prefix", sorted
    bool operator==(const Interface&) const = default;
  };
  std::vector<Interface> interfaces;  // usable ones with an IPv4 address, by index
  std::vector<int> defaultRoutes;     // interface indexes of IPv4 default routes, sorted, usable only
  bool operator==(const NetworkPath&) const = default;

  ReachabilityStatus status() const;
  std::string describe() const;  // for the log
};

class ReachabilityMonitor {
 public:
  using StatusHandler = std::function<void(ReachabilityStatus status)>;
  virtual ~ReachabilityMonitor() = default;
  // Replaces the handler (an empty one: nothing is called). Safe from any thread.
  virtual void setStatusHandler(dispatch::QueuePtr queue, StatusHandler handler) = 0;
  virtual void start() = 0;
  virtual void stop() = 0;
  // The status last reported (Unknown before the first report).
  virtual ReachabilityStatus status() const = 0;
  virtual NetworkPath path() const = 0;
};

// rtnetlink, not started.
std::shared_ptr<ReachabilityMonitor> createReachabilityMonitor();
// The process's one monitor (made at the first call, not started).
std::shared_ptr<ReachabilityMonitor> sharedReachabilityMonitor();

// ---- the kernel-free part, shared by the Linux monitor and its tests -------------------------
// Settles events and compares paths on `queue` with timers on the dispatch clock. `readPath`
// runs on `queue` and gives nullopt when the path cannot be read (nothing is reported then).
class ReachabilityReporter : public std::enable_shared_from_this<ReachabilityReporter> {
 public:
  using PathReader = std::function<std::optional<NetworkPath>()>;
  static std::shared_ptr<ReachabilityReporter> create(dispatch::QueuePtr queue, PathReader readPath);
  ~ReachabilityReporter();

  void setStatusHandler(dispatch::QueuePtr queue, ReachabilityMonitor::StatusHandler handler);
  // Reads the path and reports it, Unknown when it cannot be read (asynchronously, on the
  // reporter's queue).
  void begin();
  // Something changed in the kernel; called on the reporter's queue.
  void event();
  // No report starts after this returns; begin() may follow.
  void end();

  ReachabilityStatus status() const;
  NetworkPath path() const;

 private:
  struct State;
  ReachabilityReporter(dispatch::QueuePtr queue, PathReader readPath);
  void settle(uint64_t generation);
  void report(uint64_t generation, ReachabilityStatus status);
  std::shared_ptr<State> state_;
};

}  // namespace pivra::net
