/*
 * Gives each test a controller wired to recording doubles and a cache folder of its own. SetUp()
 * points XDG_CACHE_HOME at a fresh temporary folder and hands the settings to NetworkHelper, whose
 * state is static; make() then builds the controller over the same settings, so what a test sets
 * through settings() is seen by both. The controller's calls end up in the screen, in terminations
 * and in opened, which the tests read afterwards. An assessor of the test's own has to be set
 * before make(), and TearDown() resets the shared state for the next test.
 */
#pragma once
// What the update controller's tests share: scratch settings and caches folder, a screen that
// records what it is told, a file push that can be held running, and the opener and quit the
// controller calls.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "platform/defaults/defaults.h"
#include "protocol/scratch_config.h"
#include "update/NetworkHelper.h"
#include "update/UpdateSettings.h"
#include "update/UpdateVersionController.h"

namespace pivra::test {

class RecordingScreen final : public update::UpdateVersionScreen {
 public:
  void showLatestVersionCard() override { cards.push_back("latest"); }
  void showDiscoverNewVersionCard(const std::string& notes, const std::string& versionText) override {
    cards.push_back("new");
    this->notes = notes;
    this->versionText = versionText;
  }
  void showVersionUpdateCard(const std::string& versionText) override {
    cards.push_back("downloading");
    this->versionText = versionText;
  }
  void discoverDownloadChanged(const update::DownloadDisplayState& s) override { discover.push_back(s); }
  void downloadCardProgressChanged(double percent) override { bar.push_back(percent); }
  void removeFromParent() override { ++removed; }
  void tellDownloadNotOpened(const std::string& file, const std::string& reason, std::function<void()> dismissed) override {
    notOpened.push_back(file);
    notOpenedReason = reason;
    // By default the notice is dismissed within this call, so what the controller does next runs
    // before the call returns. With dismissAtOnce false the callback is kept, and the test runs
    // pendingDismiss when it chooses.
    if (dismissAtOnce) dismissed();
    else pendingDismiss = std::move(dismissed);
  }

  std::vector<std::string> cards;
  std::string notes, versionText;
  std::vector<update::DownloadDisplayState> discover;
  std::vector<double> bar;
  int removed = 0;
  std::vector<std::string> notOpened;
  std::string notOpenedReason;
  bool dismissAtOnce = true;
  std::function<void()> pendingDismiss;
};

class HeldFilePush final : public update::FilePushPort {
 public:
  bool isPushRunning() const override { return running; }
  void whenPushEnds(std::function<void()> ended) override { waiters.push_back(std::move(ended)); }
  void end() {
    running = false;
    // Taking the list out first lets a callback register again through whenPushEnds() without
    // changing the vector being walked; running is already false, so a callback that asks sees the
    // push as over.
    auto w = std::move(waiters);
    for (auto& f : w) f();
  }
  bool running = false;
  std::vector<std::function<void()>> waiters;
};

class UpdateFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (std::filesystem::temp_directory_path() / "pivra-update-XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    cache = tmpl;
    const char* old = getenv("XDG_CACHE_HOME");
    // Copied at once, since the setenv() below may invalidate the pointer; nullopt keeps an unset
    // variable apart from an empty one, which TearDown() restores differently.
    oldCache = old ? std::optional<std::string>(old) : std::nullopt;
    setenv("XDG_CACHE_HOME", cache.c_str(), 1);
    update::NetworkHelper::setSettings(&defaults::Defaults::standard());
  }
  void TearDown() override {
    // The fixture's hold on the controller goes first, while the helper's settings and work queue
    // are still in place.
    controller.reset();
    update::NetworkHelper::setClient(nullptr);
    update::NetworkHelper::setRequestTimeout(http::kDefaultIdleTimeout);
    update::NetworkHelper::setSettings(nullptr);
    update::NetworkHelper::setWorkQueue(nullptr);
    if (oldCache) setenv("XDG_CACHE_HOME", oldCache->c_str(), 1);
    else unsetenv("XDG_CACHE_HOME");
    std::error_code ec;
    std::filesystem::remove_all(cache, ec);
  }

  defaults::Defaults& settings() { return defaults::Defaults::standard(); }

  std::shared_ptr<update::UpdateVersionController> make(std::string runningVersion = "1.2.3") {
    update::UpdateVersionController::Dependencies deps;
    deps.settings = &settings();
    deps.runningVersion = std::move(runningVersion);
    // These closures point back at the fixture, so the controller must not call them once the test
    // object is gone.
    deps.terminate = [this] { ++terminations; };
    deps.opener = [this](const std::filesystem::path& p) {
      opened.push_back(p);
      return true;
    };
    deps.filePush = push;
    deps.assessor = assessor;
    deps.localized = [](std::string_view key) { return "<" + std::string(key) + ">"; };
    controller = update::UpdateVersionController::create(std::move(deps));
    controller->setScreen(screen);
    return controller;
  }

  static std::string readAll(const std::filesystem::path& p) {
    std::ifstream f(p, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
  }
  std::filesystem::path downloadFolder() const { return cache / "Download"; }

  ScratchConfig config;
  std::filesystem::path cache;
  std::optional<std::string> oldCache;
  std::shared_ptr<RecordingScreen> screen = std::make_shared<RecordingScreen>();
  std::shared_ptr<HeldFilePush> push = std::make_shared<HeldFilePush>();
  std::shared_ptr<update::UpdateVersionController> controller;
  std::shared_ptr<update::DownloadAssessor> assessor;  // null: the controller's own
  int terminations = 0;
  std::vector<std::filesystem::path> opened;
};

}  // namespace pivra::test
