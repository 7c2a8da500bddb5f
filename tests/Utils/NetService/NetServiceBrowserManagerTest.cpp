/*
 * Drives the receiver search and the address lookup without a network. FakeDiscovery hands the
 * manager a FakeBrowser and stores its resolve requests, and the tests then call the stored
 * handlers themselves, choosing the outcome, the order and the moment. Results come back through
 * the search block, the address block collected in answers, and the error toasts caught by
 * RecordingOverlay. The overlay and NetServiceInfo are shared by the whole process, so tests set
 * or clear them before relying on them.
 */
#include <gtest/gtest.h>

#include <optional>

#include "Utils/NetService/NetServiceBrowserManager.h"
#include "protocol/NetServiceInfo.h"
#include "support/capture_sink.h"
#include "views/core/LocalizedString.h"
#include "views/core/OverlayService.h"

namespace pivra {
namespace {

// Declared ahead because FakeDiscovery keeps a pointer to it.
class FakeBrowser;

// Stands in for the daemon: the test plays the browser's and the resolver's part.
class FakeDiscovery : public mdns::Discovery {
 public:
  struct Resolve {
    mdns::ServicePtr service;
    dispatch::Duration timeout;
    ResolveHandler done;
  };
  std::unique_ptr<mdns::Browser> createBrowser() override;
  // Does not answer by itself: the request waits in resolves until a test calls its done handler,
  // so resolves can finish late, out of order or after the manager is gone.
  void resolve(const mdns::ServicePtr& service, dispatch::Duration timeout, ResolveHandler done) override {
    resolves.push_back({service, timeout, std::move(done)});
  }
  // Not owned: the unique_ptr returned by createBrowser() owns the browser, and this pointer is
  // good only while that owner keeps it.
  FakeBrowser* browser = nullptr;
  std::vector<Resolve> resolves;
};

class FakeBrowser : public mdns::Browser {
 public:
  // Tests call found and removed directly to play a receiver appearing or leaving.
  void setHandlers(Handler f, Handler r) override {
    found = std::move(f);
    removed = std::move(r);
  }
  void searchForServices(const std::string& type, const std::string& domain) override {
    searches.push_back(type + " " + domain);
    searching = true;
  }
  void stop() override {
    ++stops;
    searching = false;
  }
  Handler found, removed;
  std::vector<std::string> searches;
  int stops = 0;
  bool searching = false;
};

// Defined out here because make_unique needs the complete FakeBrowser.
std::unique_ptr<mdns::Browser> FakeDiscovery::createBrowser() {
  auto b = std::make_unique<FakeBrowser>();
  browser = b.get();
  return b;
}

class RecordingOverlay : public views::OverlayService {
 public:
  void showLoading(views::LoadingFinishBlock) override {}
  void hideLoading() override {}
  void showErrorMessage(const std::string& text) override { errors.push_back(text); }
  void showInfoMessage(const std::string& text) override { infos.push_back(text); }
  std::vector<std::string> errors, infos;
};

// The name carries up to three lines that matter: shown name, key and code. A two-line name has a
// key but no code.
mdns::ServicePtr svc(const std::string& name) { return std::make_shared<mdns::Service>(name, "_pivra._tcp", "local"); }

class NetServiceBrowserManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    discovery = std::make_shared<FakeDiscovery>();
    manager = std::make_unique<NetServiceBrowserManager>(discovery);
    overlay = std::make_shared<RecordingOverlay>();
    views::setOverlayService(overlay);
  }
  // Takes the overlay out of the process-wide slot, so it doesn't carry over into the next test.
  void TearDown() override { views::setOverlayService(nullptr); }

  // Picks `service` and records what the address block gets.
  void pick(const mdns::ServicePtr& service) {
    manager->resolvingIPAddressesAddress(service, [this](const std::optional<std::string>& a, int64_t port) {
      answers.emplace_back(a, port);
    });
  }
  void completeResolve(bool resolved) {
    ASSERT_FALSE(discovery->resolves.empty());
    // A copy, because the handler may start another resolve, and the growing vector could then
    // move the element away while its handler runs.
    auto r = discovery->resolves.back();
    r.done(r.service, resolved);
  }

  std::shared_ptr<FakeDiscovery> discovery;
  std::unique_ptr<NetServiceBrowserManager> manager;
  std::shared_ptr<RecordingOverlay> overlay;
  std::vector<std::pair<std::optional<std::string>, int64_t>> answers;
};

TEST_F(NetServiceBrowserManagerTest, SearchReportsGroupedEntriesOnEveryChange) {
  test::CaptureSink logs;
  std::vector<std::vector<ReceiverServiceEntry>> reports;
  manager->searchForServices([&](const std::vector<ReceiverServiceEntry>& e) { reports.push_back(e); });
  FakeBrowser& b = *discovery->browser;
  // The fake joins type and domain with a space; both arrive with a closing dot.
  ASSERT_EQ(b.searches, (std::vector<std::string>{"_pivra._tcp. local."}));
  EXPECT_TRUE(logs.contains("重新搜索设备"));

  auto a = svc("Room 1\nkey1\n001023");
  // Same key as a, so both belong to one entry.
  auto a2 = svc("Room 1 (2)\nkey1\nSHMNHEEZ");
  auto c = svc("Room 2\nkey2\n000007");
  b.found(a, true);
  b.found(a2, true);
  b.found(c, false);
  ASSERT_EQ(reports.size(), 3u);
  // Three finds, two keys: a2 took a's place as the service of key1, while the codes of both were
  // kept.
  ASSERT_EQ(reports.back().size(), 2u);
  EXPECT_EQ(reports.back()[0].code, (std::vector<std::string>{"001023", "SHMNHEEZ"}));
  EXPECT_EQ(reports.back()[0].service.front(), a2);
  EXPECT_EQ(manager->service(), c);  // the service last found

  // This code came with a, yet it leads to a2, since a lookup answers with the entry's current
  // service.
  EXPECT_EQ(manager->getServiceWithCode("001023"), a2);
  EXPECT_EQ(manager->getServiceWithCode("SHMNHEEZ"), a2);
  EXPECT_EQ(manager->getServiceWithCode("000007"), c);
  EXPECT_EQ(manager->getServiceWithCode("123456"), nullptr);

  // A removal that leaves the table as it was still reports.
  b.removed(svc("Room 1\nkey1\n001023"), false);
  // The removed service is a, but the entry now holds a2, so both entries stay.
  ASSERT_EQ(reports.size(), 4u);
  EXPECT_EQ(reports.back().size(), 2u);
  b.removed(svc("Room 2\nkey2\n000007"), false);
  ASSERT_EQ(reports.size(), 5u);
  ASSERT_EQ(reports.back().size(), 1u);
  EXPECT_EQ(manager->getServiceWithCode("000007"), nullptr);

  // Searching again starts from an empty table and hands the list to the new block only.
  manager->stop();
  EXPECT_EQ(b.stops, 1);
  std::vector<std::vector<ReceiverServiceEntry>> second;
  manager->searchForServices([&](const std::vector<ReceiverServiceEntry>& e) { second.push_back(e); });
  // Emptied by the new search itself, before anything is found.
  EXPECT_EQ(manager->serviceInfoData().size(), 0u);
  EXPECT_EQ(manager->getServiceWithCode("001023"), nullptr);
  b.found(c, false);
  // Still five: the first block hears nothing of the new search.
  EXPECT_EQ(reports.size(), 5u);
  ASSERT_EQ(second.size(), 1u);
  EXPECT_EQ(second[0].size(), 1u);
}

// Any host can announce names: a flood is capped, and what is dropped is logged (not each one).
TEST_F(NetServiceBrowserManagerTest, AFloodOfReceiversIsCappedAndLogged) {
  test::CaptureSink logs;
  std::vector<size_t> sizes;
  manager->searchForServices([&](const std::vector<ReceiverServiceEntry>& e) { sizes.push_back(e.size()); });
  FakeBrowser& b = *discovery->browser;
  constexpr size_t kMax = ReceiverServiceTable::kMaxReceivers;
  constexpr size_t kFlood = kMax + 200;
  // The keys differ, so each announcement asks for an entry of its own; with a shared key they
  // would merge and not reach the cap.
  for (size_t i = 0; i < kFlood; ++i) b.found(svc("Flood " + std::to_string(i) + "\nkey" + std::to_string(i) + "\n000001"), false);
  EXPECT_EQ(manager->serviceInfoData().size(), kMax);
  ASSERT_EQ(sizes.size(), kMax) << "a dropped receiver changes nothing and reports nothing";
  EXPECT_EQ(sizes.back(), kMax);
  // The name's line ends are written as escapes: one entry, one line.
  EXPECT_TRUE(logs.contains("dropped receiver \"Flood " + std::to_string(kMax) + "\\nkey"));
  size_t dropLines = 0;
  for (const auto& l : logs.lines()) dropLines += l.find("receiver list full") != std::string::npos;
  // Rounded up, one line for each started group of 64 drops: 200 drops give (200 + 63) / 64 = 4
  // lines.
  EXPECT_EQ(dropLines, (kFlood - kMax + 63) / 64);

  // A receiver already listed still updates, and a removal makes room.
  auto first = svc("Flood 0 again\nkey0\n000002");
  b.found(first, false);
  EXPECT_EQ(manager->getServiceWithCode("000002"), first);
  // Removing key0 frees one place, which the next new key takes.
  b.removed(first, false);
  b.found(svc("Latecomer\nlate\n000003"), false);
  EXPECT_NE(manager->getServiceWithCode("000003"), nullptr);

  // One receiver announcing endless codes keeps a bounded list of them.
  for (int i = 0; i < 100; ++i) b.found(svc("Coder\nlate\n" + std::to_string(100000 + i)), false);
  // More codes than the cap were sent under this key, and the list stops exactly at the cap.
  EXPECT_EQ(manager->serviceInfoData().entryForKey("late")->code.size(), ReceiverServiceTable::kMaxCodesPerReceiver);
}

TEST_F(NetServiceBrowserManagerTest, ResolveAnswersTheFirstIPv4Address) {
  auto s = svc("Room 1\nkey1\n001023");
  // Cleared first, as an earlier test may have left a name in the shared object; the check below
  // then proves that pick() set it.
  NetServiceInfo::sharedManager().setDeviceName(std::nullopt);
  pick(s);
  ASSERT_EQ(discovery->resolves.size(), 1u);
  EXPECT_EQ(discovery->resolves[0].timeout, std::chrono::seconds(5));
  // The service and the device name are set when the resolve starts, not when it ends.
  EXPECT_EQ(manager->service(), s);
  EXPECT_EQ(NetServiceInfo::sharedManager().deviceName(), "Room 1\nkey1\n001023");  // all lines

  // An IPv6 address first must not be read as IPv4.
  s->setAddresses({{mdns::Family::IPv6, "fe80::1", 3056}, {mdns::Family::IPv4, "10.77.0.1", 3056},
                   {mdns::Family::IPv4, "10.77.0.2", 3057}});
  // The addresses were put on the service after pick(), so the manager has to read them on
  // completion. The first IPv4 entry wins and brings its own port.
  completeResolve(true);
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0].first, "10.77.0.1");
  EXPECT_EQ(answers[0].second, 3056);
  EXPECT_TRUE(overlay->errors.empty());
}

// The addresses on the service decide the answer, not the resolve's success flag: here a failed
// resolve still answers, and in the next test a successful one with IPv6 alone does not.
TEST_F(NetServiceBrowserManagerTest, FailedResolveAnswersFromEarlierAddresses) {
  auto s = svc("Room 1\nkey1\n001023");
  s->setAddresses({{mdns::Family::IPv4, "10.77.0.1", 3056}});
  pick(s);
  completeResolve(false);  // timed out: the addresses of the earlier resolve answer
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0].first, "10.77.0.1");
  EXPECT_TRUE(overlay->errors.empty());
}

TEST_F(NetServiceBrowserManagerTest, NoUsableAddressShowsTheErrorToast) {
  const std::string tip = views::LocalizedString("connect_error_tips");
  // With an empty text the toast comparison below would prove little.
  ASSERT_FALSE(tip.empty());

  auto none = svc("Room 1\nkey1\n001023");
  pick(none);
  completeResolve(false);
  EXPECT_TRUE(answers.empty());
  EXPECT_EQ(overlay->errors, (std::vector<std::string>{tip}));

  // Only IPv6: nothing the session can connect to.
  auto v6only = svc("Room 2\nkey2");
  v6only->setAddresses({{mdns::Family::IPv6, "fe80::1", 3056}});
  pick(v6only);
  completeResolve(true);
  EXPECT_TRUE(answers.empty());
  EXPECT_EQ(overlay->errors.size(), 2u);
}

TEST_F(NetServiceBrowserManagerTest, LaterResolveAnswersThroughTheLatestBlock) {
  auto first = svc("One\nk1");
  auto second = svc("Two\nk2");
  first->setAddresses({{mdns::Family::IPv4, "10.77.0.1", 1}});
  second->setAddresses({{mdns::Family::IPv4, "10.77.0.2", 2}});
  std::vector<std::string> old;
  manager->resolvingIPAddressesAddress(first, [&](const std::optional<std::string>& a, int64_t) { old.push_back(*a); });
  pick(second);
  // The first resolve reports last; its answer goes to the block kept now.
  discovery->resolves[1].done(second, true);
  discovery->resolves[0].done(first, true);
  EXPECT_TRUE(old.empty());
  ASSERT_EQ(answers.size(), 2u);
  EXPECT_EQ(answers[0].first, "10.77.0.2");
  EXPECT_EQ(answers[1].first, "10.77.0.1");
}

TEST_F(NetServiceBrowserManagerTest, ResolveAfterTheManagerIsGoneDoesNothing) {
  auto s = svc("One\nk1");
  s->setAddresses({{mdns::Family::IPv4, "10.77.0.1", 1}});
  pick(s);
  // Copied out so that the handler can be called after the manager is destroyed.
  auto pending = discovery->resolves.back();
  manager.reset();
  // The service has a usable address and the resolve succeeds, so the manager's absence is the
  // only reason for no answer. The handler must notice it without touching the destroyed object.
  pending.done(pending.service, true);
  EXPECT_TRUE(answers.empty());
}

}  // namespace
}  // namespace pivra
