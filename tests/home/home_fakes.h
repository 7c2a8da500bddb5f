/*
 * Records what the home controller asks of its surroundings and lets a test play the answers. The
 * calls of the session, discovery, sound and overlay fakes go into one shared log, so their order
 * can be compared across objects. Answers are not given by themselves: connect, resolve and
 * loading blocks are kept until the test runs them, which makes the waiting time between a call
 * and its result testable. Lookups answer at once from tables the test fills.
 */
#pragma once
// Fakes of what the home window's controller talks to: the session manager, discovery, the
// sound devices and the overlays. Each writes the calls it gets into one log.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "home/HomePorts.h"
#include "platform/notify/notify.h"
#include "protocol/NetServiceInfo.h"
#include "protocol/scratch_config.h"
#include "views/core/OverlayService.h"

namespace pivra::test::home {

using namespace pivra::home;

using Log = std::vector<std::string>;

inline size_t count(const Log& log, const std::string& line) { return size_t(std::count(log.begin(), log.end(), line)); }
// Gives the first match, or -1 when the line is absent. The result is signed so that -1 sorts
// before every real position.
inline long indexOf(const Log& log, const std::string& line) {
  auto it = std::find(log.begin(), log.end(), line);
  return it == log.end() ? -1 : long(it - log.begin());
}

class FakeSession : public HomeSessionPort {
 public:
  explicit FakeSession(Log& log) : log_(log) {}
  void connectRTSPWithIpBlock(const std::string& ip, ResultBlock block) override {
    log_.push_back("connect " + ip);
    block_ = std::move(block);
  }
  void sendDisConnectRTSP() override { log_.push_back("disconnect"); }
  // Needs a connect before it. The block is kept after the call, so one attempt can be answered
  // twice, such as 0 for opened and later 1 for lost. A new connect replaces it.
  void answer(int64_t result) {
    ASSERT_TRUE(block_);
    block_(result);
  }

 private:
  Log& log_;
  ResultBlock block_;
};

class FakeDiscovery : public HomeDiscoveryPort {
 public:
  explicit FakeDiscovery(Log& log) : log_(log) {}
  mdns::ServicePtr getServiceWithCode(const std::string& code) override {
    auto it = services.find(code);
    return it == services.end() ? nullptr : it->second;
  }
  // Only stores the block; the test answers through pending, and a second resolve overwrites the
  // first.
  void resolvingIPAddressesAddress(const mdns::ServicePtr& service, AddressBlock block) override {
    log_.push_back("resolve " + service->name());
    pending = std::move(block);
  }
  // An empty string says that the code does not decode.
  std::string analysisCode6BitToIp(const std::string& code) override {
    auto it = decoded.find(code);
    return it == decoded.end() ? "" : it->second;
  }
  std::map<std::string, mdns::ServicePtr> services;
  std::map<std::string, std::string> decoded;
  AddressBlock pending;

 private:
  Log& log_;
};

class FakeSound : public HomeSoundPort {
 public:
  explicit FakeSound(Log& log) : log_(log) {}
  uint32_t deviceIDForName(const std::string& name) override {
    log_.push_back("deviceIDForName " + name);
    return 0;
  }
  void loadDevices() override { log_.push_back("loadDevices"); }
  void setSpeakerVolume(int64_t p) override { log_.push_back("volume " + std::to_string(p)); }

 private:
  Log& log_;
};

class FakeOverlays : public views::OverlayService {
 public:
  explicit FakeOverlays(Log& log) : log_(log) {}
  void showLoading(views::LoadingFinishBlock block) override {
    log_.push_back("showLoading");
    block_ = std::move(block);
  }
  // Runs the block with true, where clickLoading() passes false. The block is kept, so a later
  // hide runs it again.
  void hideLoading() override {
    log_.push_back("hideLoading");
    if (block_) block_(true);
  }
  void showErrorMessage(const std::string& text) override { log_.push_back("toast " + text); }
  void showInfoMessage(const std::string& text) override { log_.push_back("info " + text); }
  void clickLoading() {
    if (block_) block_(false);
  }

 private:
  Log& log_;
  views::LoadingFinishBlock block_;
};

// A scratch settings folder and the fakes above, all writing into one log.
struct HomeFakes {
  ScratchConfig config;
  notify::NotificationCenter center;
  NetServiceInfo info;
  // Declared before the fakes, because each of them is built with a reference to it.
  Log log;
  std::shared_ptr<FakeSession> session = std::make_shared<FakeSession>(log);
  std::shared_ptr<FakeDiscovery> discovery = std::make_shared<FakeDiscovery>(log);
  std::shared_ptr<FakeSound> sound = std::make_shared<FakeSound>(log);
  std::shared_ptr<FakeOverlays> overlays = std::make_shared<FakeOverlays>(log);
};

}  // namespace pivra::test::home
