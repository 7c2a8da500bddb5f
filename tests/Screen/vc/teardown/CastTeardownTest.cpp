/*
 * Checks how a cast is taken down: the order of the steps, that they run once however often they
 * are asked for, and that they run even if the owner has let go. Each test fills the parts,
 * creates the tear-down from them and calls disconnect(), which only queues the work; draining the
 * main queue then runs it. A recorder standing in for the parts writes each call into one shared
 * list. The last test puts a real audio manager in the sound slot and looks at the resulting
 * default device instead.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "Screen/vc/teardown/CastTeardown.h"
#include "media/AudioManager.h"
#include "platform/audio/fake_sound_system.h"
#include "platform/defaults/defaults.h"
#include "platform/notify/notify.h"
#include "protocol/NetServiceInfo.h"
#include "protocol/scratch_config.h"
#include "support/test_main_loop.h"

namespace pivra {
namespace {

using Steps = std::vector<std::string>;

// One object plays all six parts, so calls to different parts land in a single list and their
// order relative to each other can be compared.
struct Recorder : CastCaptureTimer, CastSoundCapture, CastEncoder, CastSoundRouting, CastVirtualDisplay, CastScreenView {
  explicit Recorder(Steps& s) : steps(s) {}
  void stopTimer() override { steps.push_back("stopTimer"); }
  void stopRunning() override { steps.push_back("stopSoundCapture"); }
  void stopEncoder() override { steps.push_back("stopEncoder"); }
  bool listenSystemSpeaker(bool listen) override {
    steps.push_back(listen ? "listen:YES" : "listen:NO");
    return true;
  }
  void undoCastMute() override { steps.push_back("undoCastMute"); }
  void resetAudio() override { steps.push_back("resetAudio"); }
  // The block is kept, not run, so a test decides when the display's removal reports back.
  void deleteDisplayWithBlock(ScreenListBlock block) override {
    steps.push_back("deleteDisplay");
    pendingBlock = std::move(block);
  }
  void removeFromParent() override { steps.push_back("removeView"); }

  Steps& steps;
  ScreenListBlock pendingBlock;
};

class CastTeardownTest : public ::testing::Test {
 protected:
  CastTeardownTest() {
    session.setExpandScreen(std::string("PivraCast-1"));
    parts.timer = recorder;
    parts.soundCapture = recorder;
    parts.encoder = recorder;
    parts.soundRouting = recorder;
    parts.virtualDisplay = recorder;
    parts.view = recorder;
    // A plain pointer: the fixture owns the session and has to outlive the tear-down's use of it.
    parts.session = &session;
  }

  // Must stay before the recorder, which is built with a reference to this list.
  Steps steps;
  std::shared_ptr<Recorder> recorder = std::make_shared<Recorder>(steps);
  NetServiceInfo session;
  CastTeardownParts parts;
};

TEST_F(CastTeardownTest, StopsThePipelineInOrderOnTheMainQueue) {
  auto teardown = CastTeardown::create(parts);
  int stopped = 0;
  teardown->setStopScreen([&] {
    ++stopped;
    // Recorded in the same list to show its place, after the encoder and before the sound is
    // switched back.
    steps.push_back("stopScreen");
  });
  teardown->disconnect();
  EXPECT_TRUE(steps.empty()) << "runs later, on the main queue";
  test::drainMainQueue();
  EXPECT_EQ(steps, (Steps{"stopTimer", "stopSoundCapture", "stopEncoder", "stopScreen", "listen:NO", "undoCastMute",
                          "resetAudio", "deleteDisplay", "removeView"}));
  EXPECT_TRUE(teardown->finished());

  // The removal's block empties the extended screen's name whenever it arrives.
  EXPECT_EQ(session.expandScreen(), std::optional<std::string>("PivraCast-1"));
  ASSERT_TRUE(recorder->pendingBlock);
  // The name is emptied by this call, not by the tear-down, which had already finished with the
  // name still set.
  recorder->pendingBlock({});
  EXPECT_EQ(session.expandScreen(), std::optional<std::string>(""));
  EXPECT_EQ(stopped, 1);
}

TEST_F(CastTeardownTest, RunsOnceWhenBothEndsAskForIt) {
  auto teardown = CastTeardown::create(parts);
  int stopped = 0;
  teardown->setStopScreen([&] { ++stopped; });
  // Two requests before the queue runs and one after it cover both cases: work still waiting and
  // work already done.
  teardown->disconnect();  // the end control
  teardown->disconnect();  // the receiver's end right after
  test::drainMainQueue();
  teardown->disconnect();  // a late one
  test::drainMainQueue();
  EXPECT_EQ(stopped, 1);
  EXPECT_EQ(std::count(steps.begin(), steps.end(), "resetAudio"), 1);
  EXPECT_EQ(std::count(steps.begin(), steps.end(), "deleteDisplay"), 1);
}

TEST_F(CastTeardownTest, WithoutAStopBlockTheOtherStepsStillRunAndItOutlivesItsOwner) {
  auto teardown = CastTeardown::create(parts);
  teardown->disconnect();
  // This drops the test's only reference before the queued work has run, so that work must keep
  // the object alive itself.
  teardown.reset();  // the casting screen let go of it
  test::drainMainQueue();
  EXPECT_EQ(steps, (Steps{"stopTimer", "stopSoundCapture", "stopEncoder", "listen:NO", "undoCastMute", "resetAudio",
                          "deleteDisplay", "removeView"}));
}

// With the real sound-device switcher over a fake sound server: after the tear-down the
// default output is the built-in device and default-output changes are no longer reported.
TEST_F(CastTeardownTest, SoundGoesBackToTheBuiltInDeviceAndReportsStop) {
  auto sound = std::make_shared<audio::FakeSoundSystem>();
  sound->addSink("builtin_speakers", "Built-in", {{"device.bus", "pci"}});
  sound->addSink("PivraAudio");
  test::ScratchConfig scratch;  // runs beside each other share the temporary folder
  defaults::Defaults settings(scratch.dir() / "defaults.json");
  notify::NotificationCenter center;
  // The manager gets pointers to the settings and the center, so both are declared before it and
  // destroyed after it.
  AudioManager manager({sound, &settings, &center});
  manager.loadDevices();
  manager.setOutputDeviceByPivraAudio();
  ASSERT_TRUE(manager.listenSystemSpeaker(true));
  int reports = 0;
  auto token = center.addObserver(kAudoiDeviceChange, [&](const notify::Notification&) { ++reports; });

  // Replaces the sound part alone, before create() takes the parts; the recorder keeps the other
  // five.
  parts.soundRouting = makeAudioManagerSoundRouting(&manager);
  auto teardown = CastTeardown::create(parts);
  teardown->disconnect();
  test::drainMainQueue();
  sound->drainListener();
  EXPECT_EQ(sound->defaultSinkName(), std::optional<std::string>("builtin_speakers"));
  // The tear-down's own switch of the default device may have been reported, so counting restarts
  // before the outside change.
  reports = 0;
  sound->changeDefaultSinkFromOutside("PivraAudio");
  sound->drainListener();
  EXPECT_EQ(reports, 0);
}

}  // namespace
}  // namespace pivra
