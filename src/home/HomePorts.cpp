/*
 * Thin adapters put the session, discovery and sound managers behind the narrow ports the home
 * window's controller calls. The adapters hold no state beyond a reference or pointer to their
 * manager and do not own it, so a manager passed in must outlive its port. The session and sound
 * ports settle on a manager when they are made, while the discovery port settles on one at each
 * call that needs it.
 */
#include "home/HomePorts.h"

#include "Utils/NetService/NetServiceBrowserManager.h"
#include "media/AudioManager.h"
#include "protocol/TCPProtocolManager.h"

namespace pivra::home {

namespace {

class ManagerSession final : public HomeSessionPort {
 public:
  explicit ManagerSession(TCPProtocolManager& m) : m_(m) {}
  void connectRTSPWithIpBlock(const std::string& ip, ResultBlock block) override {
    m_.connectRTSPWithIpBlock(ip, std::move(block));
  }
  void sendDisConnectRTSP() override { m_.sendDisConnectRTSP(); }

 private:
  TCPProtocolManager& m_;
};

class BrowserDiscovery final : public HomeDiscoveryPort {
 public:
  explicit BrowserDiscovery(NetServiceBrowserManager* m) : m_(m) {}
  mdns::ServicePtr getServiceWithCode(const std::string& code) override { return manager().getServiceWithCode(code); }
  void resolvingIPAddressesAddress(const mdns::ServicePtr& service, AddressBlock block) override {
    manager().resolvingIPAddressesAddress(service, std::move(block));
  }
  // The decoding is a static function, so this goes past manager() and does not make the shared
  // manager just to decode a code.
  std::string analysisCode6BitToIp(const std::string& code) override {
    return NetServiceBrowserManager::analysisCode6BitToIp(code);
  }

 private:
  // The process's manager talks to the system's mDNS daemon: made only when first needed.
  NetServiceBrowserManager& manager() { return m_ ? *m_ : NetServiceBrowserManager::sharedManager(); }
  NetServiceBrowserManager* m_;
};

class AudioManagerSound final : public HomeSoundPort {
 public:
  explicit AudioManagerSound(AudioManager& m) : m_(m) {}
  uint32_t deviceIDForName(const std::string& name) override { return m_.deviceIDForName(name); }
  void loadDevices() override { m_.loadDevices(); }
  void setSpeakerVolume(int64_t percent) override { m_.setSpeakerVolume(percent); }

 private:
  AudioManager& m_;
};

}  // namespace

std::shared_ptr<HomeSessionPort> makeHomeSessionPort(TCPProtocolManager* manager) {
  return std::make_shared<ManagerSession>(manager ? *manager : TCPProtocolManager::sharedManager());
}

std::shared_ptr<HomeDiscoveryPort> makeHomeDiscoveryPort(NetServiceBrowserManager* manager) {
  // Null is passed on as it is, unlike in the other two factories: resolving it here would make
  // the shared manager along with the port.
  return std::make_shared<BrowserDiscovery>(manager);
}

std::shared_ptr<HomeSoundPort> makeHomeSoundPort(AudioManager* manager) {
  return std::make_shared<AudioManagerSound>(manager ? *manager : AudioManager::sharedManager());
}

}  // namespace pivra::home
