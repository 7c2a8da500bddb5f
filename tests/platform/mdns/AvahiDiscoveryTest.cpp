// The mdns layer and the discovery manager against the real avahi-daemon (see mdns_peer.h).

#include <gtest/gtest.h>

#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Utils/NetService/NetServiceBrowserManager.h"
#include "mdns_peer.h"
#include "platform/mdns/mdns.h"
#include "support/manual_clock.h"
#include "support/test_main_loop.h"
#include "views/core/OverlayService.h"

namespace pivra {
namespace {

using namespace std::chrono_literals;
using namespace mdnstest;

TEST(AvahiDiscovery, FindsCollapsesResolvesAndRemoves) {
  REQUIRE_MDNS_PEER();
  const std::string name = unique("Room 1") + "\nkey-" + std::to_string(::getpid()) + "\n000001";
  Events events;
  auto browser = browse(events);
  auto publisher = publish(name);

  ASSERT_TRUE(test::runUntil([&] { return events.count(true, name) > 0; }, 15s)) << "not found";
  // The daemon sees the service on every interface and family of the namespace; let every
  // sighting arrive, then it must still have been reported once.
  test::runFor(1500ms);
  EXPECT_EQ(events.count(true, name), 1);
  mdns::ServicePtr service = events.last(name);
  ASSERT_TRUE(service);
  EXPECT_EQ(service->name(), name);  // line feeds kept
  EXPECT_EQ(service->type(), "_pivra._tcp");
  EXPECT_EQ(service->domain(), "local");
  // Seen on more than one interface (loopback and veth), reported once.
  EXPECT_GE(service->locations().size(), 2u);
  for (const auto& l : service->locations())
    std::fprintf(stderr, "location if=%d %s\n", l.interfaceIndex, l.protocol == mdns::Family::IPv4 ? "IPv4" : "IPv6");

  std::optional<bool> resolved;
  mdns::systemDiscovery()->resolve(service, 5s, [&](const mdns::ServicePtr& s, bool ok) {
    EXPECT_EQ(s, service);
    resolved = ok;
  });
  ASSERT_TRUE(test::runUntil([&] { return resolved.has_value(); }, 10s));
  ASSERT_TRUE(*resolved);
  const auto addresses = service->addresses();
  ASSERT_FALSE(addresses.empty());
  EXPECT_EQ(addresses.front().text, kVethAddress);  // the veth, not the loopback echo
  EXPECT_EQ(addresses.front().port, 3056);
  for (const auto& a : addresses) {
    std::fprintf(stderr, "address %s:%u\n", a.text.c_str(), a.port);
    EXPECT_EQ(a.family, mdns::Family::IPv4) << a.text;
  }

  publisher->stop();
  ASSERT_TRUE(test::runUntil([&] { return events.count(false, name) > 0; }, 15s)) << "not removed";
  test::runFor(1000ms);
  EXPECT_EQ(events.count(false, name), 1);
  EXPECT_EQ(events.count(true, name), 1);
}

TEST(AvahiDiscovery, NothingArrivesAfterStop) {
  REQUIRE_MDNS_PEER();
  const std::string name = unique("Quiet") + "\nquiet-" + std::to_string(::getpid());
  Events events;
  auto browser = browse(events);
  browser->stop();
  auto publisher = publish(name);
  test::runFor(2500ms);
  EXPECT_EQ(events.count(true, name), 0);

  // Searching again finds it.
  browser->searchForServices("_pivra._tcp", "local");
  ASSERT_TRUE(test::runUntil([&] { return events.count(true, name) > 0; }, 15s));

  // Destroying the browser with callbacks possibly queued must not call into freed state.
  publisher->stop();
  browser.reset();
  test::runFor(1500ms);
  EXPECT_EQ(events.count(false, name), 0);
}

// Resolves `service` and gives its first address ("" when it did not resolve) and the time it took.
std::pair<std::string, std::chrono::steady_clock::duration> resolveFirst(const mdns::ServicePtr& service,
                                                                        const std::function<void()>& meanwhile = {}) {
  std::optional<bool> resolved;
  const auto started = std::chrono::steady_clock::now();
  mdns::systemDiscovery()->resolve(service, 5s, [&](const mdns::ServicePtr&, bool ok) { resolved = ok; });
  if (meanwhile) meanwhile();
  test::runUntil([&] { return resolved.has_value(); }, 10s);
  const auto took = std::chrono::steady_clock::now() - started;
  if (!resolved || !*resolved || service->addresses().empty()) return {"", took};
  return {service->addresses().front().text, took};
}

// A receiver is seen on the loopback interface (this machine's daemon echoing it) and on the
// network, in whichever order the daemon reports them; it is listed at the first sighting,
// and may be picked at once. Whichever place comes first and whichever answer comes first, it
// is connected at its network's address; at the loopback address only when nothing else has
// seen it.
TEST(AvahiDiscovery, AReceiverSeenOnTheLoopbackFirstIsResolvedAtItsNetworksAddress) {
  REQUIRE_MDNS_PEER();
  const std::string name = unique("Echo") + "\necho-" + std::to_string(::getpid()) + "\n000001";
  Events events;
  auto browser = browse(events);
  auto publisher = publish(name);
  ASSERT_TRUE(test::runUntil([&] {
    auto s = events.last(name);
    return s && s->locations().size() >= 2;
  }, 15s)) << "not seen on the loopback and the veth";
  const auto seen = events.last(name)->locations();
  // Which place is the loopback one: resolved there alone, it gives the loopback address.
  std::optional<mdns::Location> loopback, network;
  for (const auto& where : seen) {
    if (where.protocol != mdns::Family::IPv4) continue;
    auto alone = std::make_shared<mdns::Service>(name, "_pivra._tcp", "local");
    alone->setLocations({where});
    const std::string address = resolveFirst(alone).first;
    if (address == "127.0.0.1") loopback = where;
    if (address == kVethAddress) network = where;
  }
  ASSERT_TRUE(loopback) << "no loopback sighting";
  ASSERT_TRUE(network) << "no sighting on the veth";

  // Both places known, in either order.
  for (const auto& order : {std::vector<mdns::Location>{*loopback, *network}, std::vector<mdns::Location>{*network, *loopback}}) {
    auto both = std::make_shared<mdns::Service>(name, "_pivra._tcp", "local");
    both->setLocations(order);
    EXPECT_EQ(resolveFirst(both).first, kVethAddress) << "loopback seen first: " << (order.front() == *loopback);
  }

  // Picked when only the loopback sighting had come; the network's comes a moment later, when
  // the loopback answer is in.
  auto early = std::make_shared<mdns::Service>(name, "_pivra._tcp", "local");
  early->setLocations({*loopback});
  EXPECT_EQ(resolveFirst(early, [&] {
              test::runFor(300ms);
              early->setLocations({*loopback, *network});
            }).first,
            kVethAddress)
      << "connected at the loopback address before the network's sighting";

  // Seen nowhere else: the loopback address, after a short wait.
  auto local = std::make_shared<mdns::Service>(name, "_pivra._tcp", "local");
  local->setLocations({*loopback});
  const auto [address, took] = resolveFirst(local);
  EXPECT_EQ(address, "127.0.0.1");
  EXPECT_LT(took, 4s);
}

// The time-out runs on the dispatch clock: a service nobody announces gives up after 5 s of
// virtual time, and not before.
TEST(AvahiDiscovery, ResolveTimesOut) {
  REQUIRE_MDNS_PEER();
  test::ManualClockScope clock;
  auto ghost = std::make_shared<mdns::Service>(unique("Nobody") + "\nnone", "_pivra._tcp", "local");
  std::optional<bool> resolved;
  mdns::systemDiscovery()->resolve(ghost, 5s, [&](const mdns::ServicePtr&, bool ok) { resolved = ok; });
  clock.advance(4900ms);
  EXPECT_FALSE(resolved.has_value());
  clock.advance(200ms);
  test::drainMainQueue();
  ASSERT_TRUE(resolved.has_value());
  EXPECT_FALSE(*resolved);
  EXPECT_TRUE(ghost->addresses().empty());
}

// The avahi-daemon processes inside our namespace.
std::vector<int> daemonPids() {
  std::vector<int> pids;
  test::ChildProcess list({"ip", "netns", "pids", netns()});
  while (auto line = list.readLine(20s)) {
    const int pid = std::atoi(line->c_str());
    std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
    std::string name;
    if (pid > 0 && std::getline(comm, name) && name == "avahi-daemon") pids.push_back(pid);
  }
  list.stop();
  return pids;
}

// The daemon goes away and comes back (a restart of the avahi service): the list empties and
// fills again without a new search.
TEST(AvahiDiscovery, SurvivesADaemonRestart) {
  REQUIRE_MDNS_PEER();
  const std::string name = unique("Restart") + "\nrestart-" + std::to_string(::getpid()) + "\n000001";
  Events events;
  auto browser = browse(events);
  auto publisher = publish(name);
  ASSERT_TRUE(test::runUntil([&] { return events.count(true, name) == 1; }, 15s));

  // Stop this run's daemon by its pid ("avahi-daemon -k" would go by its pid file, which only
  // the daemon's own mount shows).
  const std::vector<int> daemons = daemonPids();
  ASSERT_FALSE(daemons.empty()) << "no avahi-daemon in " << netns();
  for (int pid : daemons) ::kill(pid, SIGTERM);
  ASSERT_TRUE(test::runUntil([&] { return daemonPids().empty(); }, 10s)) << "avahi-daemon did not stop";
  ASSERT_TRUE(test::runUntil([&] { return events.count(false, name) == 1; }, 15s)) << "no removal";
  publisher->stop();

  test::ChildProcess start({PIVRA_SOURCE_DIR "/scripts/avahi-in-netns.sh", netns(), "-D"});
  ASSERT_EQ(exitStatus(start), 0) << "avahi-daemon did not start again";
  // No new search: the browser starts again by itself once the daemon is back.
  publisher = publish(name);
  ASSERT_TRUE(test::runUntil([&] { return events.count(true, name) == 2; }, 30s)) << "not found again";

  mdns::ServicePtr again = events.last(name);
  std::optional<bool> resolved;
  mdns::systemDiscovery()->resolve(again, 5s, [&](const mdns::ServicePtr&, bool ok) { resolved = ok; });
  ASSERT_TRUE(test::runUntil([&] { return resolved.has_value(); }, 10s));
  EXPECT_TRUE(*resolved);
  ASSERT_FALSE(again->addresses().empty());
  EXPECT_EQ(again->addresses().front().text, kVethAddress);
}

class RecordingOverlay : public views::OverlayService {
 public:
  void showLoading(views::LoadingFinishBlock) override {}
  void hideLoading() override {}
  void showErrorMessage(const std::string& text) override { errors.push_back(text); }
  void showInfoMessage(const std::string&) override {}
  std::vector<std::string> errors;
};

// The application's manager on the real daemon: two services of one receiver (same key) group
// into one entry; the code finds it; picking it resolves to the veth address; the entry goes
// only when its current service goes.
TEST(NetServiceBrowserManagerOnAvahi, GroupsResolvesAndRemoves) {
  REQUIRE_MDNS_PEER();
  auto overlay = std::make_shared<RecordingOverlay>();
  views::setOverlayService(overlay);
  const std::string key = "key-" + std::to_string(::getpid());
  const std::string first = unique("Room 1") + "\n" + key + "\n001023";
  const std::string second = unique("Room 1 (wired)") + "\n" + key + "\nSHMNHEEZ";

  NetServiceBrowserManager manager(mdns::systemDiscovery());
  std::vector<ReceiverServiceEntry> latest;
  int reports = 0;
  manager.stop();
  manager.searchForServices([&](const std::vector<ReceiverServiceEntry>& entries) {
    latest = entries;
    ++reports;
  });
  auto entryOfKey = [&]() -> const ReceiverServiceEntry* {
    for (const auto& e : latest)
      if (!e.service.empty() && ReceiverServiceName::split(e.service[0]->name()).key == key) return &e;
    return nullptr;
  };

  auto p1 = publish(first);
  ASSERT_TRUE(test::runUntil([&] { return manager.getServiceWithCode("001023") != nullptr; }, 15s));
  auto p2 = publish(second, 3057);
  ASSERT_TRUE(test::runUntil([&] { return manager.getServiceWithCode("SHMNHEEZ") != nullptr; }, 15s));
  test::runFor(1000ms);
  const ReceiverServiceEntry* entry = entryOfKey();
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->code, (std::vector<std::string>{"001023", "SHMNHEEZ"}));
  ASSERT_EQ(entry->service.size(), 1u);
  EXPECT_EQ(entry->service[0]->name(), second);
  EXPECT_EQ(manager.getServiceWithCode("001023"), manager.getServiceWithCode("SHMNHEEZ"));

  // Pick it: the home window resolves the entry's service.
  std::optional<std::pair<std::optional<std::string>, int64_t>> answer;
  manager.resolvingIPAddressesAddress(manager.getServiceWithCode("SHMNHEEZ"),
                                      [&](const std::optional<std::string>& a, int64_t port) { answer.emplace(a, port); });
  ASSERT_TRUE(test::runUntil([&] { return answer.has_value(); }, 10s));
  EXPECT_EQ(answer->first, kVethAddress);
  EXPECT_EQ(answer->second, 3057);
  EXPECT_TRUE(overlay->errors.empty());
  // The code itself decodes to the same receiver.
  EXPECT_EQ(NetServiceBrowserManager::analysisCode6BitToIp("SHMNHEEZ"), kVethAddress);

  // The older service goes: the entry stays, as it holds the newer one.
  const int before = reports;
  p1->stop();
  ASSERT_TRUE(test::runUntil([&] { return reports > before; }, 15s));
  test::runFor(1000ms);
  ASSERT_TRUE(entryOfKey());
  EXPECT_NE(manager.getServiceWithCode("001023"), nullptr);

  // The current one goes: the entry goes.
  p2->stop();
  ASSERT_TRUE(test::runUntil([&] { return entryOfKey() == nullptr; }, 15s));
  EXPECT_EQ(manager.getServiceWithCode("SHMNHEEZ"), nullptr);
  manager.stop();
  views::setOverlayService(nullptr);
}

}  // namespace
}  // namespace pivra
