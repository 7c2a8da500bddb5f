// Reachability from rtnetlink: a socket subscribed to link, IPv4 address and IPv4 route events
// tells that something changed; a second socket dumps links, addresses and routes to read the
// path once the events have settled. Events are not parsed: the dump is the truth, and the
// comparison of paths drops what did not matter (address lifetimes, other tables' routes).
#include <arpa/inet.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <utility>

#include "platform/log/log.h"
#include "platform/net/reachability.h"

namespace pivra::net {
namespace {

constexpr int kDumpAttempts = 3;  // a dump the kernel marks as interrupted is read again
constexpr size_t kBufferSize = 64 * 1024;

class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() { reset(); }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }
  void reset(int fd) {
    reset();
    fd_ = fd;
  }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

int openRouteSocket(unsigned groups, bool nonBlocking) {
  const int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | (nonBlocking ? SOCK_NONBLOCK : 0), NETLINK_ROUTE);
  if (fd < 0) return -1;
  sockaddr_nl local{};
  local.nl_family = AF_NETLINK;
  local.nl_groups = groups;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

struct Link {
  std::string name;
  unsigned flags = 0;
};

struct Dump {
  std::map<int, Link> links;
  std::map<int, std::set<std::string>> addresses;
  std::set<int> defaultRoutes;
};

// Attribute value as the type T when it is exactly that long.
template <typename T>
bool readAttr(const rtattr* a, T& out) {
  if (RTA_PAYLOAD(a) < sizeof(T)) return false;
  std::memcpy(&out, RTA_DATA(a), sizeof(T));
  return true;
}

void parseLink(const nlmsghdr* h, Dump& d) {
  if (h->nlmsg_len < NLMSG_LENGTH(sizeof(ifinfomsg))) return;
  const auto* ifi = static_cast<const ifinfomsg*>(NLMSG_DATA(h));
  Link link;
  link.flags = ifi->ifi_flags;
  int len = static_cast<int>(h->nlmsg_len - NLMSG_LENGTH(sizeof(ifinfomsg)));
  for (const rtattr* a = IFLA_RTA(ifi); RTA_OK(a, len); a = RTA_NEXT(a, len)) {
    if (a->rta_type == IFLA_IFNAME) {
      const char* s = static_cast<const char*>(RTA_DATA(a));
      link.name.assign(s, strnlen(s, RTA_PAYLOAD(a)));
    }
  }
  d.links[ifi->ifi_index] = std::move(link);
}

void parseAddress(const nlmsghdr* h, Dump& d) {
  if (h->nlmsg_len < NLMSG_LENGTH(sizeof(ifaddrmsg))) return;
  const auto* ifa = static_cast<const ifaddrmsg*>(NLMSG_DATA(h));
  if (ifa->ifa_family != AF_INET) return;
  in_addr local{}, address{};
  bool haveLocal = false, haveAddress = false;
  int len = static_cast<int>(h->nlmsg_len - NLMSG_LENGTH(sizeof(ifaddrmsg)));
  for (const rtattr* a = IFA_RTA(ifa); RTA_OK(a, len); a = RTA_NEXT(a, len)) {
    if (a->rta_type == IFA_LOCAL) haveLocal = readAttr(a, local);
    if (a->rta_type == IFA_ADDRESS) haveAddress = readAttr(a, address);
  }
  // IFA_LOCAL is this end; IFA_ADDRESS is the peer on point-to-point links.
  if (!haveLocal && !haveAddress) return;
  char text[INET_ADDRSTRLEN] = {};
  inet_ntop(AF_INET, haveLocal ? &local : &address, text, sizeof text);
  d.addresses[static_cast<int>(ifa->ifa_index)].insert(std::string(text) + "/" + std::to_string(ifa->ifa_prefixlen));
}

void parseRoute(const nlmsghdr* h, Dump& d) {
  if (h->nlmsg_len < NLMSG_LENGTH(sizeof(rtmsg))) return;
  const auto* rt = static_cast<const rtmsg*>(NLMSG_DATA(h));
  if (rt->rtm_family != AF_INET || rt->rtm_dst_len != 0 || rt->rtm_type != RTN_UNICAST) return;
  uint32_t table = rt->rtm_table;
  int oif = 0;
  int len = static_cast<int>(h->nlmsg_len - NLMSG_LENGTH(sizeof(rtmsg)));
  for (const rtattr* a = RTM_RTA(rt); RTA_OK(a, len); a = RTA_NEXT(a, len)) {
    if (a->rta_type == RTA_TABLE) readAttr(a, table);
    if (a->rta_type == RTA_OIF) readAttr(a, oif);
    if (a->rta_type == RTA_MULTIPATH && oif == 0 && RTA_PAYLOAD(a) >= sizeof(rtnexthop)) {
      const auto* nh = static_cast<const rtnexthop*>(RTA_DATA(a));
      oif = nh->rtnh_ifindex;
    }
  }
  if (table != RT_TABLE_MAIN || oif <= 0) return;
  d.defaultRoutes.insert(oif);
}

// Sends one dump request and hands every answer to `parse`. False on an error or an
// interrupted dump.
bool dumpOnce(int fd, uint32_t& seq, uint16_t type, unsigned char family, void (*parse)(const nlmsghdr*, Dump&),
              Dump& d) {
  struct {
    nlmsghdr h;
    union {
      ifinfomsg link;
      ifaddrmsg addr;
      rtmsg route;
    } body;
  } req{};
  size_t bodyLen = type == RTM_GETLINK ? sizeof(ifinfomsg) : type == RTM_GETADDR ? sizeof(ifaddrmsg) : sizeof(rtmsg);
  req.h.nlmsg_len = static_cast<uint32_t>(NLMSG_LENGTH(bodyLen));
  req.h.nlmsg_type = type;
  req.h.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  req.h.nlmsg_seq = ++seq;
  if (type == RTM_GETLINK) req.body.link.ifi_family = family;
  else if (type == RTM_GETADDR) req.body.addr.ifa_family = family;
  else req.body.route.rtm_family = family;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(fd, &req, req.h.nlmsg_len, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) < 0) return false;

  std::vector<char> buffer(kBufferSize);
  bool interrupted = false;
  for (;;) {
    sockaddr_nl from{};
    socklen_t fromLen = sizeof from;
    const ssize_t n = ::recvfrom(fd, buffer.data(), buffer.size(), 0, reinterpret_cast<sockaddr*>(&from), &fromLen);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;  // time-out or error
    }
    if (from.nl_pid != 0) continue;  // only the kernel answers dumps
    // signed and wider than the header's 32-bit length, as NLMSG_OK and NLMSG_NEXT compare them
    ssize_t len = n;
    for (const auto* h = reinterpret_cast<const nlmsghdr*>(buffer.data()); NLMSG_OK(h, len); h = NLMSG_NEXT(h, len)) {
      if (h->nlmsg_seq != seq) continue;  // a late answer to an earlier request
      if (h->nlmsg_flags & NLM_F_DUMP_INTR) interrupted = true;
      if (h->nlmsg_type == NLMSG_DONE) return !interrupted;
      if (h->nlmsg_type == NLMSG_ERROR) return false;
      parse(h, d);
    }
  }
}

std::optional<NetworkPath> readPath(int fd, uint32_t& seq) {
  for (int attempt = 0; attempt < kDumpAttempts; ++attempt) {
    Dump d;
    if (!dumpOnce(fd, seq, RTM_GETLINK, AF_UNSPEC, parseLink, d)) continue;
    if (!dumpOnce(fd, seq, RTM_GETADDR, AF_INET, parseAddress, d)) continue;
    if (!dumpOnce(fd, seq, RTM_GETROUTE, AF_INET, parseRoute, d)) continue;
    NetworkPath path;
    for (const auto& [index, link] : d.links) {
      const bool usable = (link.flags & IFF_UP) && (link.flags & IFF_RUNNING) && !(link.flags & IFF_LOOPBACK);
      if (!usable) continue;
      const auto addresses = d.addresses.find(index);
      if (addresses == d.addresses.end() || addresses->second.empty()) continue;
      NetworkPath::Interface i;
      i.index = index;
      i.name = link.name;
      i.ipv4.assign(addresses->second.begin(), addresses->second.end());
      path.interfaces.push_back(std::move(i));
      if (d.defaultRoutes.count(index)) path.defaultRoutes.push_back(index);
    }
    return path;
  }
  return std::nullopt;
}

// The sockets of one run of the monitor.
struct Sockets {
  Fd dump;
  uint32_t seq = 0;
  dispatch::IoSourcePtr events;
};

class RtnetlinkMonitor final : public ReachabilityMonitor {
 public:
  RtnetlinkMonitor() : queue_(dispatch::createSerialQueue("net.reachability")) {
    auto shared = shared_;
    reporter_ = ReachabilityReporter::create(queue_, [shared]() -> std::optional<NetworkPath> {
      std::shared_ptr<Sockets> s;
      {
        std::lock_guard lock(shared->mutex);
        s = shared->sockets;
      }
      // Runs on the queue only, so the dump socket is never used twice at once.
      if (!s || s->dump.get() < 0) return std::nullopt;
      return readPath(s->dump.get(), s->seq);
    });
  }
  ~RtnetlinkMonitor() override { stop(); }

  void setStatusHandler(dispatch::QueuePtr queue, StatusHandler handler) override {
    reporter_->setStatusHandler(std::move(queue), std::move(handler));
  }

  void start() override {
    stop();
    auto s = std::make_shared<Sockets>();
    Fd events(openRouteSocket(RTMGRP_LINK | RTMGRP_IPV4_IFADDR | RTMGRP_IPV4_ROUTE, true));
    s->dump.reset(openRouteSocket(0, false));
    if (events.get() < 0 || s->dump.get() < 0) {
      LOG_WARN("rtnetlink cannot be opened ({}): network changes go unnoticed", std::strerror(errno));
      s->dump.reset();
    } else {
      const int size = 1 << 20;
      ::setsockopt(events.get(), SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
      timeval timeout{1, 0};
      ::setsockopt(s->dump.get(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
      const int fd = events.release();
      s->events = dispatch::createIoSource(fd, dispatch::IoDirection::Read, queue_);
      std::weak_ptr<ReachabilityReporter> weak = reporter_;
      s->events->setEventHandler([fd, weak] {
        std::vector<char> buffer(kBufferSize);
        bool changed = false;
        for (;;) {
          const ssize_t n = ::recv(fd, buffer.data(), buffer.size(), MSG_DONTWAIT);
          if (n > 0) {
            changed = true;
            continue;
          }
          // ENOBUFS: events were lost; the dump reads the whole state anyway.
          if (n < 0 && errno == ENOBUFS) {
            changed = true;
            continue;
          }
          break;
        }
        if (!changed) return;
        if (auto r = weak.lock()) r->event();
      });
      s->events->setCancelHandler([fd] { ::close(fd); });
      s->events->resume();
    }
    {
      std::lock_guard lock(shared_->mutex);
      shared_->sockets = s;
    }
    reporter_->begin();
  }

  void stop() override {
    reporter_->end();
    std::shared_ptr<Sockets> s;
    {
      std::lock_guard lock(shared_->mutex);
      s = std::move(shared_->sockets);
    }
    if (s && s->events) s->events->cancel();
    // The dump socket closes with the last holder (a dump running on the queue finishes first).
  }

  ReachabilityStatus status() const override { return reporter_->status(); }
  NetworkPath path() const override { return reporter_->path(); }

 private:
  struct Shared {
    std::mutex mutex;
    std::shared_ptr<Sockets> sockets;
  };
  dispatch::QueuePtr queue_;
  std::shared_ptr<Shared> shared_ = std::make_shared<Shared>();
  std::shared_ptr<ReachabilityReporter> reporter_;
};

}  // namespace

std::shared_ptr<ReachabilityMonitor> createReachabilityMonitor() { return std::make_shared<RtnetlinkMonitor>(); }

std::shared_ptr<ReachabilityMonitor> sharedReachabilityMonitor() {
  // Never destroyed: stopping it at exit would reach into the dispatch layer as it goes away.
  static const auto* monitor = new std::shared_ptr<ReachabilityMonitor>(createReachabilityMonitor());
  return *monitor;
}

}  // namespace pivra::net
