// Avahi client backend. One AvahiThreadedPoll thread runs every Avahi callback with the poll
// lock held; calls from other threads take that lock. Results are copied into plain values on
// the poll thread and posted to the main queue, where the browser and resolve state that
// callers see is kept.

#include <avahi-client/client.h>
#include <avahi-client/lookup.h>
#include <avahi-common/error.h>
#include <avahi-common/thread-watch.h>
#include <avahi-common/timeval.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <optional>
#include <set>
#include <tuple>

#include "platform/log/log.h"
#include "platform/mdns/mdns.h"

namespace pivra::mdns {
namespace {

Family familyOf(AvahiProtocol p) { return p == AVAHI_PROTO_INET6 ? Family::IPv6 : Family::IPv4; }
AvahiProtocol protocolOf(Family f) { return f == Family::IPv6 ? AVAHI_PROTO_INET6 : AVAHI_PROTO_INET; }

bool isLoopback(const Address& a) {
  if (a.family == Family::IPv4) return a.text.rfind("127.", 0) == 0;
  return a.text == "::1";
}

class AvahiDiscovery;

// State shared with the blocks posted to the main queue, so a browser may go away while
// some of its callbacks are still queued.
struct Delivery {
  std::atomic<uint64_t> generation{0};
  Browser::Handler found, removed;  // main queue only
};

class AvahiBrowser : public Browser {
 public:
  explicit AvahiBrowser(std::shared_ptr<AvahiDiscovery> owner);
  ~AvahiBrowser() override;
  void setHandlers(Handler found, Handler removed) override {
    delivery_->found = std::move(found);
    delivery_->removed = std::move(removed);
  }
  void searchForServices(const std::string& type, const std::string& domain) override;
  void stop() override;

  // With the poll lock held:
  void startLocked();
  void dropLocked(bool reportRemovals);

 private:
  static void browseCallback(AvahiServiceBrowser*, AvahiIfIndex, AvahiProtocol, AvahiBrowserEvent, const char* name,
                             const char* type, const char* domain, AvahiLookupResultFlags, void* userdata);
  void post(bool found, ServicePtr service, uint64_t generation);

  using Key = std::tuple<std::string, std::string, std::string>;
  struct Known {
    ServicePtr service;
    std::vector<Location> locations;
  };

  std::shared_ptr<AvahiDiscovery> owner_;
  std::shared_ptr<Delivery> delivery_ = std::make_shared<Delivery>();
  // Guarded by the poll lock:
  bool wanted_ = false;
  std::string type_, domain_;
  AvahiServiceBrowser* browser_ = nullptr;
  std::map<Key, Known> known_;
};

// How long a receiver whose answers so far are all loopback ones (this machine's own daemon
// echoing it) waits for the browser to see it on a network, and then resolves it there.
constexpr dispatch::Duration kLoopbackGrace = std::chrono::milliseconds(1500);
// How often the service's sightings are looked at meanwhile.
constexpr dispatch::Duration kLocationCheck = std::chrono::milliseconds(50);

using Where = std::pair<AvahiIfIndex, AvahiProtocol>;

struct ResolveOp : std::enable_shared_from_this<ResolveOp> {
  std::weak_ptr<AvahiDiscovery> owner;
  ServicePtr service;
  Discovery::ResolveHandler done;
  // One resolver for each place: its interface and protocol; the resolvers themselves under
  // the poll lock.
  std::vector<AvahiServiceResolver*> resolvers;  // poll lock
  std::vector<Where> where;                      // poll lock, read on the main queue after it is set
  // Main queue only:
  int pending = 0;
  std::vector<bool> reported;               // per resolver: its first answer came
  std::vector<std::vector<Address>> found;  // per resolver, every address it gave
  bool finished = false;
  dispatch::TimerPtr timer;
  // Only loopback answers (or none) came: the wait for a sighting on a network.
  dispatch::TimerPtr check;
  std::optional<dispatch::TimePoint> graceUntil;

  void onResult(size_t resolver, std::optional<Address> address);
  // Whether some answer is not a loopback address.
  bool hasNetworkAddress() const;
  // What comes next once an answer came or the service may have been seen somewhere new.
  void decide();
  void finish();
};

class AvahiDiscovery : public Discovery, public std::enable_shared_from_this<AvahiDiscovery> {
 public:
  AvahiDiscovery() {
    poll_ = avahi_threaded_poll_new();
    if (!poll_) {
      LOG_ERROR("mdns: cannot create the Avahi poll thread");
      return;
    }
    connectLocked();  // the poll thread is not running yet
    if (avahi_threaded_poll_start(poll_) < 0) LOG_ERROR("mdns: cannot start the Avahi poll thread");
  }

  std::unique_ptr<Browser> createBrowser() override { return std::make_unique<AvahiBrowser>(shared_from_this()); }
  bool daemonReachable() const override { return reachable_; }

  void resolve(const ServicePtr& service, dispatch::Duration timeout, ResolveHandler done) override {
    auto op = std::make_shared<ResolveOp>();
    op->owner = weak_from_this();
    op->service = service;
    op->done = std::move(done);
    {
      std::lock_guard l(opsMutex_);
      ops_.insert(op);
    }
    lock();
    if (client_ && running_) {
      std::vector<Where> where = placesOf(*service, {});
      if (where.empty()) where.push_back({AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC});
      startResolversLocked(*op, where);
      op->pending = static_cast<int>(op->resolvers.size());
      op->reported.assign(op->resolvers.size(), false);
      op->found.assign(op->resolvers.size(), {});
    }
    const bool started = !op->resolvers.empty();
    unlock();

    op->timer = dispatch::createTimer(dispatch::mainQueue());
    std::weak_ptr<ResolveOp> weak = op;
    op->timer->setEventHandler([weak] {
      if (auto o = weak.lock()) o->finish();
    });
    op->timer->setTimer(timeout, dispatch::Duration(0));
    op->timer->resume();
    if (!started) {
      LOG_WARN("mdns: resolve could not start");
      dispatch::mainQueue()->async([op] { op->finish(); });
    }
  }

  void lock() {
    if (poll_) avahi_threaded_poll_lock(poll_);
  }
  void unlock() {
    if (poll_) avahi_threaded_poll_unlock(poll_);
  }
  AvahiClient* clientLocked() const { return running_ ? client_ : nullptr; }
  void addBrowserLocked(AvahiBrowser* b) { browsers_.insert(b); }
  void removeBrowserLocked(AvahiBrowser* b) { browsers_.erase(b); }

  // The service's sightings not among `started`, one place each, in the order they came.
  static std::vector<Where> placesOf(const Service& service, const std::vector<Where>& started) {
    std::vector<Where> where;
    for (const auto& loc : service.locations()) {
      const Where w{loc.interfaceIndex, protocolOf(loc.protocol)};
      if (std::find(where.begin(), where.end(), w) == where.end() &&
          std::find(started.begin(), started.end(), w) == started.end())
        where.push_back(w);
    }
    return where;
  }

  // Resolvers for the places; each counts as an answer to wait for. The main queue learns of
  // them through op.pending, set here for the first ones and by the caller for later ones.
  size_t startResolversLocked(ResolveOp& op, const std::vector<Where>& where) {
    size_t started = 0;
    for (const auto& [iface, proto] : where) {
      AvahiServiceResolver* r = avahi_service_resolver_new(
          client_, iface, proto, op.service->name().c_str(), op.service->type().c_str(), op.service->domain().c_str(),
          AVAHI_PROTO_INET, AvahiLookupFlags(0), &AvahiDiscovery::resolveCallback, &op);
      if (!r) continue;
      op.resolvers.push_back(r);
      op.where.push_back({iface, proto});
      ++started;
    }
    return started;
  }

  // On the main queue: resolvers for the places the service was seen at since the resolve
  // started. Their answers are then waited for; returns how many started.
  size_t resolveNewPlaces(ResolveOp& op) {
    lock();
    size_t started = 0;
    if (client_ && running_ && !op.resolvers.empty()) {
      const std::vector<Where> where = placesOf(*op.service, op.where);
      if (!where.empty()) LOG_INFO("mdns: the receiver was seen at {} more place(s) meanwhile; resolving there", where.size());
      started = startResolversLocked(op, where);
    }
    unlock();
    return started;
  }

  void freeResolversLocked(ResolveOp& op) {
    for (auto* r : op.resolvers) avahi_service_resolver_free(r);
    op.resolvers.clear();
  }
  void forget(const std::shared_ptr<ResolveOp>& op) {
    std::lock_guard l(opsMutex_);
    ops_.erase(op);
  }

 private:
  static void clientCallback(AvahiClient* c, AvahiClientState state, void* userdata) {
    auto* self = static_cast<AvahiDiscovery*>(userdata);
    self->client_ = c;  // also reached from inside avahi_client_new, before it returns
    switch (state) {
      case AVAHI_CLIENT_S_RUNNING:
        if (!self->running_) LOG_INFO("mdns: connected to the daemon");
        self->running_ = true;
        self->reachable_ = true;
        for (auto* b : self->browsers_) b->startLocked();
        break;
      case AVAHI_CLIENT_FAILURE:
        LOG_WARN("mdns: lost the daemon: {}", avahi_strerror(avahi_client_errno(c)));
        self->running_ = false;
        self->reachable_ = false;
        self->dropEverythingLocked();
        self->scheduleReconnectLocked();
        break;
      case AVAHI_CLIENT_CONNECTING:
      case AVAHI_CLIENT_S_REGISTERING:
      case AVAHI_CLIENT_S_COLLISION:
        break;
    }
  }

  // Browsers and resolvers die with their client: free them first and tell the callers.
  void dropEverythingLocked() {
    for (auto* b : browsers_) b->dropLocked(true);
    std::vector<std::shared_ptr<ResolveOp>> ops;
    {
      std::lock_guard l(opsMutex_);
      ops.assign(ops_.begin(), ops_.end());
    }
    for (auto& op : ops) {
      if (op->resolvers.empty()) continue;
      freeResolversLocked(*op);
      dispatch::mainQueue()->async([op] { op->finish(); });
    }
  }

  // NO_FAIL: a missing daemon only makes the client wait for it. Without a system bus at all
  // the client cannot be made; try again every few seconds, logging the first failure only.
  void connectLocked() {
    int error = 0;
    AvahiClient* c = avahi_client_new(avahi_threaded_poll_get(poll_), AVAHI_CLIENT_NO_FAIL,
                                      &AvahiDiscovery::clientCallback, this, &error);
    client_ = c;
    if (c) {
      connectFailureLogged_ = false;
      return;
    }
    if (!connectFailureLogged_) LOG_ERROR("mdns: cannot reach the Avahi daemon: {}", avahi_strerror(error));
    connectFailureLogged_ = true;
    scheduleReconnectLocked(5000);
  }

  // The client cannot be freed inside its own callback; do it on the poll thread right after.
  void scheduleReconnectLocked(unsigned delayMs = 1000) {
    if (reconnectScheduled_) return;
    reconnectScheduled_ = true;
    const AvahiPoll* api = avahi_threaded_poll_get(poll_);
    struct timeval tv;
    avahi_elapse_time(&tv, delayMs, 0);
    api->timeout_new(
        api, &tv,
        [](AvahiTimeout* t, void* userdata) {
          auto* self = static_cast<AvahiDiscovery*>(userdata);
          avahi_threaded_poll_get(self->poll_)->timeout_free(t);
          self->reconnectScheduled_ = false;
          if (self->client_) avahi_client_free(self->client_);
          self->client_ = nullptr;
          self->running_ = false;
          self->reachable_ = false;
          self->connectLocked();
        },
        this);
  }

  static void resolveCallback(AvahiServiceResolver* r, AvahiIfIndex, AvahiProtocol, AvahiResolverEvent event,
                              const char*, const char*, const char*, const char*, const AvahiAddress* address,
                              uint16_t port, AvahiStringList*, AvahiLookupResultFlags, void* userdata) {
    auto* op = static_cast<ResolveOp*>(userdata);
    std::optional<Address> result;
    if (event == AVAHI_RESOLVER_FOUND && address) {
      char text[AVAHI_ADDRESS_STR_MAX];
      avahi_address_snprint(text, sizeof text, address);
      result = Address{familyOf(address->proto), text, port};
    }
    const size_t index = std::find(op->resolvers.begin(), op->resolvers.end(), r) - op->resolvers.begin();
    auto keep = op->shared_from_this();
    dispatch::mainQueue()->async([keep, index, result] { keep->onResult(index, result); });
  }

  AvahiThreadedPoll* poll_ = nullptr;
  // Poll lock:
  AvahiClient* client_ = nullptr;
  bool running_ = false;
  // running_ for other threads: the client is connected to a running daemon.
  std::atomic<bool> reachable_{false};
  bool connectFailureLogged_ = false;
  bool reconnectScheduled_ = false;
  std::set<AvahiBrowser*> browsers_;
  // Lock order: poll lock, then opsMutex_.
  std::mutex opsMutex_;
  std::set<std::shared_ptr<ResolveOp>> ops_;
};

void ResolveOp::onResult(size_t resolver, std::optional<Address> address) {
  if (finished) return;
  if (resolver >= reported.size()) return;
  auto& mine = found[resolver];
  if (address && std::find(mine.begin(), mine.end(), *address) == mine.end()) mine.push_back(*address);
  // A resolver may answer again when the record changes; only its first answer counts.
  if (reported[resolver]) return;
  reported[resolver] = true;
  --pending;
  decide();
}

bool ResolveOp::hasNetworkAddress() const {
  for (const auto& addresses : found)
    for (const auto& a : addresses)
      if (!isLoopback(a)) return true;
  return false;
}

void ResolveOp::decide() {
  if (finished) return;
  // Seen somewhere new (the browser reports each sighting as it comes, the first of them
  // lists the receiver): resolve there too.
  if (auto o = owner.lock()) {
    if (const size_t more = o->resolveNewPlaces(*this)) {
      pending += static_cast<int>(more);
      reported.resize(reported.size() + more, false);
      found.resize(found.size() + more);
    }
  }
  if (pending > 0) return;
  if (hasNetworkAddress()) return finish();
  // Only this machine's loopback echo so far: a sighting on the network usually follows at
  // once; wait a moment for it before settling for the loopback address.
  const dispatch::TimePoint now = dispatch::now();
  if (!graceUntil) {
    graceUntil = now + kLoopbackGrace;
    check = dispatch::createTimer(dispatch::mainQueue());
    std::weak_ptr<ResolveOp> weak = weak_from_this();
    check->setEventHandler([weak] {
      if (auto op = weak.lock()) op->decide();
    });
    check->setTimer(kLocationCheck, kLocationCheck);
    check->resume();
    return;
  }
  if (now >= *graceUntil) finish();
}

void ResolveOp::finish() {
  if (finished) return;
  finished = true;
  if (timer) timer->cancel();
  if (check) check->cancel();
  auto self = shared_from_this();
  if (auto o = owner.lock()) {
    o->lock();
    o->freeResolversLocked(*this);
    o->unlock();
    o->forget(self);
  }
  // In the order the places were seen, the first sighting's first. A receiver seen on the
  // loopback interface is this machine's own daemon echoing it; the address on the network is
  // the useful one, loopback addresses only after every other.
  std::vector<Address> addresses;
  for (const auto& mine : found)
    for (const auto& a : mine)
      if (std::find(addresses.begin(), addresses.end(), a) == addresses.end()) addresses.push_back(a);
  std::stable_partition(addresses.begin(), addresses.end(), [](const Address& a) { return !isLoopback(a); });
  if (!addresses.empty()) service->setAddresses(addresses);
  auto handler = std::move(done);
  done = nullptr;
  if (handler) handler(service, !addresses.empty());
}

AvahiBrowser::AvahiBrowser(std::shared_ptr<AvahiDiscovery> owner) : owner_(std::move(owner)) {
  owner_->lock();
  owner_->addBrowserLocked(this);
  owner_->unlock();
}

AvahiBrowser::~AvahiBrowser() {
  delivery_->generation++;
  owner_->lock();
  dropLocked(false);
  wanted_ = false;
  owner_->removeBrowserLocked(this);
  owner_->unlock();
}

void AvahiBrowser::searchForServices(const std::string& type, const std::string& domain) {
  delivery_->generation++;
  owner_->lock();
  dropLocked(false);
  type_ = withoutTrailingDot(type);
  domain_ = withoutTrailingDot(domain);
  wanted_ = true;
  startLocked();
  owner_->unlock();
}

void AvahiBrowser::stop() {
  delivery_->generation++;
  owner_->lock();
  wanted_ = false;
  dropLocked(false);
  owner_->unlock();
}

void AvahiBrowser::startLocked() {
  if (!wanted_ || browser_) return;
  AvahiClient* client = owner_->clientLocked();
  if (!client) return;  // started when the daemon is there
  browser_ = avahi_service_browser_new(client, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC, type_.c_str(),
                                       domain_.empty() ? nullptr : domain_.c_str(), AvahiLookupFlags(0),
                                       &AvahiBrowser::browseCallback, this);
  if (!browser_) LOG_WARN("mdns: cannot browse {}: {}", type_, avahi_strerror(avahi_client_errno(client)));
}

void AvahiBrowser::dropLocked(bool reportRemovals) {
  if (browser_) avahi_service_browser_free(browser_);
  browser_ = nullptr;
  if (reportRemovals) {
    const uint64_t gen = delivery_->generation.load();
    for (auto& [key, k] : known_) post(false, k.service, gen);
  }
  known_.clear();
}

void AvahiBrowser::post(bool found, ServicePtr service, uint64_t generation) {
  auto d = delivery_;
  dispatch::mainQueue()->async([d, found, service, generation] {
    if (d->generation.load() != generation) return;  // stopped or restarted meanwhile
    const auto& h = found ? d->found : d->removed;
    if (h) h(service, false);
  });
}

void AvahiBrowser::browseCallback(AvahiServiceBrowser* b, AvahiIfIndex iface, AvahiProtocol proto,
                                  AvahiBrowserEvent event, const char* name, const char* type, const char* domain,
                                  AvahiLookupResultFlags, void* userdata) {
  auto* self = static_cast<AvahiBrowser*>(userdata);
  const uint64_t gen = self->delivery_->generation.load();
  switch (event) {
    case AVAHI_BROWSER_NEW: {
      Key key{name, withoutTrailingDot(type), withoutTrailingDot(domain)};
      Location loc{iface, familyOf(proto)};
      auto it = self->known_.find(key);
      if (it == self->known_.end()) {
        Known k{std::make_shared<Service>(name, type, domain), {loc}};
        k.service->setLocations(k.locations);
        self->known_.emplace(key, k);
        self->post(true, k.service, gen);
      } else if (std::find(it->second.locations.begin(), it->second.locations.end(), loc) ==
                 it->second.locations.end()) {
        it->second.locations.push_back(loc);
        it->second.service->setLocations(it->second.locations);
      }
      break;
    }
    case AVAHI_BROWSER_REMOVE: {
      Key key{name, withoutTrailingDot(type), withoutTrailingDot(domain)};
      auto it = self->known_.find(key);
      if (it == self->known_.end()) break;
      auto& locs = it->second.locations;
      locs.erase(std::remove(locs.begin(), locs.end(), Location{iface, familyOf(proto)}), locs.end());
      if (locs.empty()) {
        ServicePtr gone = it->second.service;
        self->known_.erase(it);
        self->post(false, gone, gen);
      } else {
        it->second.service->setLocations(locs);
      }
      break;
    }
    case AVAHI_BROWSER_FAILURE:
      LOG_WARN("mdns: browsing failed: {}",
               avahi_strerror(avahi_client_errno(avahi_service_browser_get_client(b))));
      break;
    case AVAHI_BROWSER_ALL_FOR_NOW:
    case AVAHI_BROWSER_CACHE_EXHAUSTED:
      break;
  }
}

}  // namespace

std::shared_ptr<Discovery> systemDiscovery() {
  // Never destroyed: the poll thread may still be running at exit.
  static auto* instance = new std::shared_ptr<AvahiDiscovery>(std::make_shared<AvahiDiscovery>());
  return *instance;
}

}  // namespace pivra::mdns
