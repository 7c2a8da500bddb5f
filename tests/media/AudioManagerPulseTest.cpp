// The sound-device switcher against the test run's PulseAudio daemon: null sinks
// "builtin_speakers" (built-in properties) and "PivraAudio".

#include <condition_variable>
#include <mutex>

#include "media/AudioManager.h"
#include "platform/audio/pulse_test_support.h"
#include "platform/defaults/defaults.h"
#include "platform/notify/notify.h"
#include "protocol/scratch_config.h"

namespace pivra {
namespace {

// Runs the real AudioManager against the daemon and checks the outcome through pactl or the sound
// connection, not only through the manager's own answers.
class AudioManagerPulseTest : public test::PulseTest {
 protected:
  void SetUp() override {
    test::PulseTest::SetUp();
    // A skip or fatal failure in the base set-up only returns from that function, so it has to be
    // checked here. The manager then stays null, which TearDown() tolerates.
    if (IsSkipped() || HasFatalFailure()) return;
    // A folder of its own: runs beside each other on one machine share the temporary folder.
    settings = std::make_unique<defaults::Defaults>(scratch.dir() / "defaults.json");
    manager = std::make_unique<AudioManager>(AudioManager::Dependencies{sound, settings.get(), &center});
  }

  void TearDown() override {
    // The manager goes first, while the base fixture's sound connection is still up.
    manager.reset();
    test::PulseTest::TearDown();
  }

  // Asks the daemon itself, so a manager that merely believes it switched would be caught.
  std::string defaultSink() { return test::trimmed(test::pactl({"get-default-sink"}).output); }
  std::string defaultSource() { return test::trimmed(test::pactl({"get-default-source"}).output); }

  test::ScratchConfig scratch;
  // Declared before the manager, which holds plain pointers to the settings and the centre and so
  // must be destroyed ahead of them.
  std::unique_ptr<defaults::Defaults> settings;
  notify::NotificationCenter center;
  std::unique_ptr<AudioManager> manager;
};

TEST_F(AudioManagerPulseTest, SwitchesBetweenTheVirtualDeviceAndTheBuiltInOutput) {
  manager->loadDevices();
  EXPECT_EQ(manager->deviceNameForID(manager->systemDeviceID()), "builtin_speakers");
  EXPECT_EQ(manager->deviceNameForID(manager->pivraDeviceID()), "PivraAudio");
  // Loading alone already sets both defaults: the output to the built-in sink, the input to the
  // virtual device's monitor.
  EXPECT_EQ(defaultSink(), "builtin_speakers");
  EXPECT_EQ(defaultSource(), "PivraAudio.monitor");

  manager->setOutputDeviceByPivraAudio();
  EXPECT_EQ(defaultSink(), "PivraAudio");
  EXPECT_EQ(defaultSource(), "PivraAudio.monitor");
  EXPECT_EQ(manager->getCurrentAudioDeviceID(), manager->pivraDeviceID());

  manager->setOutputDeviceByBuildIn();
  EXPECT_EQ(defaultSink(), "builtin_speakers");

  manager->setOutputDeviceByPivraAudio();
  manager->resetAudio();
  EXPECT_EQ(defaultSink(), "builtin_speakers");
  EXPECT_EQ(defaultSource(), "PivraAudio.monitor") << "no built-in input: the input is left alone";
}

TEST_F(AudioManagerPulseTest, ResetAudioRestoresTheBuiltInPairWhenTheCardHasAnInput) {
  // An input that says it is the machine's own (a remapped source takes properties; a null
  // source does not).
  loadModule({"module-remap-source", "source_name=pivra_test_builtin_mic", "master=PivraAudio.monitor",
              "source_properties='device.bus=pci device.form_factor=internal'"});
  manager->loadDevices();
  manager->setOutputDeviceByPivraAudio();
  manager->resetAudio();
  EXPECT_EQ(defaultSink(), "builtin_speakers");
  // Compare the test above: with an internal source present the reset moves the input too, instead
  // of leaving the monitor as default.
  EXPECT_EQ(defaultSource(), "pivra_test_builtin_mic");
  // A later cast with the sound on the computer records the virtual device, not the microphone.
  manager->setOutputDeviceByBuildIn();
  EXPECT_EQ(defaultSink(), "builtin_speakers");
  EXPECT_EQ(defaultSource(), "PivraAudio.monitor");
}

TEST_F(AudioManagerPulseTest, VolumeOfTheVirtualDeviceAndItsMute) {
  manager->loadDevices();
  // Device IDs are the sink index plus one, so the index for direct queries is one less.
  const uint32_t index = manager->pivraDeviceID() - 1;
  manager->setSpeakerVolume(70);
  EXPECT_NEAR(*sound->sinkVolume(index), 0.7f, 1e-4);
  EXPECT_EQ(sound->sinkMute(index), std::optional<bool>(false));
  EXPECT_NE(test::pactl({"get-sink-volume", "PivraAudio"}).output.find("70%"), std::string::npos);

  manager->setSpeakerVolume(0);  // 0 % is below the 0.1 % threshold: mute, volume kept
  EXPECT_EQ(sound->sinkMute(index), std::optional<bool>(true));
  EXPECT_NEAR(*sound->sinkVolume(index), 0.7f, 1e-4);

  // One percent is enough to lift the mute again as well as to set the volume.
  manager->setSpeakerVolume(1);
  EXPECT_NEAR(*sound->sinkVolume(index), 0.01f, 1e-4);
  EXPECT_EQ(sound->sinkMute(index), std::optional<bool>(false));
  // The daemon outlives this test, so its sink is left unmuted at full volume.
  manager->setSpeakerVolume(100);
}

TEST_F(AudioManagerPulseTest, OutsideChangesOfTheDefaultSinkPostTheNotification) {
  manager->loadDevices();
  // Notifications arrive on another thread while the test waits, so `posted` is touched only under
  // this mutex.
  std::mutex m;
  std::condition_variable cv;
  std::vector<bool> posted;
  auto token = center.addObserver(kAudoiDeviceChange, [&](const notify::Notification& n) {
    const auto& d = std::any_cast<const notify::Dictionary&>(n.object);
    std::lock_guard lock(m);
    posted.push_back(std::get<bool>(d.at("pivraAudio")));
    cv.notify_all();
  });
  auto waitFor = [&](size_t count) {
    std::unique_lock lock(m);
    // The predicate is checked before sleeping, so a notification that came before the wait is not
    // missed.
    return cv.wait_for(lock, std::chrono::seconds(10), [&] { return posted.size() >= count; });
  };
  ASSERT_TRUE(manager->listenSystemSpeaker(true));
  ASSERT_EQ(test::pactl({"set-default-sink", "PivraAudio"}).status, 0);
  // Waiting here keeps the two switches apart; done back to back they might be noticed as one
  // change.
  ASSERT_TRUE(waitFor(1));
  ASSERT_EQ(test::pactl({"set-default-sink", "builtin_speakers"}).status, 0);
  ASSERT_TRUE(waitFor(2));
  EXPECT_TRUE(manager->listenSystemSpeaker(false));
  // Taken only after listening has stopped: the observer needs the same mutex, so holding it
  // during the stop could block a callback still running.
  std::lock_guard lock(m);
  EXPECT_EQ(posted, (std::vector<bool>{true, false}));
}

}  // namespace
}  // namespace pivra
