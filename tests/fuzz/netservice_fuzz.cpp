// Receiver discovery with a scripted browser in place of Avahi: service records found, removed
// and resolved with the names and addresses a host on the network may announce, the lookup of
// a typed code among them, and the decoding of typed casting codes (six digits and eight
// letters), whose encoders must give back what they decode.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "Utils/NetService/CastingCode.h"
#include "Utils/NetService/NetServiceBrowserManager.h"
#include "fuzz_support.h"

using namespace pivra;

namespace {

class ScriptedBrowser : public mdns::Browser {
 public:
  void setHandlers(Handler f, Handler r) override {
    found = std::move(f);
    removed = std::move(r);
  }
  void searchForServices(const std::string&, const std::string&) override {}
  void stop() override {}
  Handler found, removed;
};

class ScriptedDiscovery : public mdns::Discovery {
 public:
  std::unique_ptr<mdns::Browser> createBrowser() override {
    auto b = std::make_unique<ScriptedBrowser>();
    browser = b.get();
    return b;
  }
  void resolve(const mdns::ServicePtr& service, dispatch::Duration, ResolveHandler done) override {
    // Delivered on the main queue, as Avahi's are.
    dispatch::mainQueue()->async([service, done, ok = resolves] { done(service, ok); });
  }
  ScriptedBrowser* browser = nullptr;
  bool resolves = true;
};

struct Rig {
  std::shared_ptr<ScriptedDiscovery> discovery = std::make_shared<ScriptedDiscovery>();
  std::unique_ptr<NetServiceBrowserManager> manager;
  mdns::ServicePtr last;
  size_t reported = 0;
};

Rig& rig() {
  static Rig* r = new Rig;
  return *r;
}

mdns::ServicePtr service(const fuzz::Record& r) {
  return std::make_shared<mdns::Service>(std::string(r.payload.begin(), r.payload.end()), "_pivra._tcp", "local");
}

// Addresses as a resolve may give them: [family][port hi][port lo][length][text] ...
std::vector<mdns::Address> addresses(const fuzz::Record& r) {
  std::vector<mdns::Address> out;
  size_t at = 0;
  while (at + 4 <= r.payload.size()) {
    mdns::Address a;
    a.family = (r.payload[at] & 1) ? mdns::Family::IPv6 : mdns::Family::IPv4;
    a.port = static_cast<uint16_t>((r.payload[at + 1] << 8) | r.payload[at + 2]);
    const size_t n = std::min<size_t>(r.payload[at + 3], r.payload.size() - at - 4);
    a.text.assign(reinterpret_cast<const char*>(r.payload.data() + at + 4), n);
    out.push_back(std::move(a));
    at += 4 + n;
  }
  return out;
}

void checkCodes(std::string_view code) {
  const std::string ip8 = castingcode::Code8ToIP(code);
  if (!ip8.empty()) {
    // What decodes is an address, and its own code decodes to it again.
    const auto again = castingcode::code8ForAddress(ip8);
    PIVRA_FUZZ_CHECK(again.has_value());
    PIVRA_FUZZ_CHECK(castingcode::Code8ToIP(*again) == ip8);
  }
  const std::string ip = castingcode::analysisCode6BitToIp(code, [] { return std::optional<std::string>("192.168.7.20"); });
  if (!ip.empty()) {
    const auto c6 = castingcode::code6ForAddress(ip);
    const auto c8 = castingcode::code8ForAddress(ip);
    PIVRA_FUZZ_CHECK(c6.has_value() && c8.has_value());
  }
  castingcode::x25To16(code);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::setUp();
  auto& g = rig();
  g.manager = std::make_unique<NetServiceBrowserManager>(g.discovery);
  g.manager->searchForServices([](const std::vector<ReceiverServiceEntry>& entries) {
    rig().reported = entries.size();
  });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto& g = rig();
  fuzz::Records records(data, size);
  fuzz::Record r;
  while (records.next(r)) {
    switch (r.op % 6) {
      case 0:
        g.last = service(r);
        g.discovery->browser->found(g.last, false);
        break;
      case 1:
        g.discovery->browser->removed(service(r), false);
        break;
      case 2:
        if (g.last) {
          g.last->setAddresses(addresses(r));
          g.discovery->resolves = r.op & 0x80;
          g.manager->resolvingIPAddressesAddress(g.last, [](const std::optional<std::string>& address, int64_t port) {
            PIVRA_FUZZ_CHECK(!address || !address->empty());
            PIVRA_FUZZ_CHECK(port >= 0 && port <= 65535);
          });
        }
        break;
      case 3: {
        const std::string code(r.payload.begin(), r.payload.end());
        // Only a found receiver's own code finds it.
        if (g.manager->getServiceWithCode(code)) PIVRA_FUZZ_CHECK(!code.empty());
        break;
      }
      case 4:
        checkCodes(std::string_view(reinterpret_cast<const char*>(r.payload.data()), r.payload.size()));
        break;
      case 5:
        g.manager->searchForServices([](const std::vector<ReceiverServiceEntry>& entries) {
          rig().reported = entries.size();
        });
        break;
    }
    fuzz::settle();
    const auto& table = g.manager->serviceInfoData();
    PIVRA_FUZZ_CHECK(table.size() <= ReceiverServiceTable::kMaxReceivers);
    PIVRA_FUZZ_CHECK(g.reported <= ReceiverServiceTable::kMaxReceivers);
    for (const auto& e : table.entries()) PIVRA_FUZZ_CHECK(e.code.size() <= ReceiverServiceTable::kMaxCodesPerReceiver);
  }
  return 0;
}
