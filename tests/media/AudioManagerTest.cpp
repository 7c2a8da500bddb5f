// The sound-device switcher over the fake sound server: which devices it picks and what it
// asks the server to do.

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <vector>

#include "media/AudioManager.h"
#include "platform/audio/fake_sound_system.h"
#include "platform/defaults/defaults.h"
#include "platform/notify/notify.h"
#include "protocol/scratch_config.h"
#include "support/capture_sink.h"

namespace pivra {
namespace {

using Changes = std::vector<std::string>;
// Either property by itself marks a device as built-in; the tests use them separately to cover
// both.
const audio::Properties kPci{{"device.bus", "pci"}};
const audio::Properties kInternal{{"device.form_factor", "internal"}};

// Each test lays out devices on the fake server, makes a manager and compares the server's
// recorded changes or state. Clearing the record before the step under test keeps earlier calls
// out of the comparison.
class AudioManagerTest : public ::testing::Test {
 protected:
  // A folder of its own: runs beside each other on one machine share the temporary folder.
  AudioManagerTest() { settings = std::make_unique<defaults::Defaults>(scratch.dir() / "defaults.json"); }

  // The manager gets the server that `sound` points to at this moment. A test that replaces
  // `sound` therefore needs a new manager afterwards.
  std::unique_ptr<AudioManager> makeManager() {
    return std::make_unique<AudioManager>(AudioManager::Dependencies{sound, settings.get(), &center});
  }

  // A usual machine: the card's speakers and microphone, an HDMI output, the virtual device.
  void layOutUsualMachine() {
    // The HDMI output comes first and is also made the default below, so a manager that took the
    // first or the current output would fail the tests.
    hdmi = sound->addSink("hdmi_out", "HDMI", {{"device.bus", "usb"}}, 3);
    speakers = sound->addSink("alsa_output.pci.analog-stereo", "Built-in Audio", kPci, 0);
    // The last argument, 0, is the same card number as the speakers', which ties the microphone to
    // them.
    mic = sound->addSource("alsa_input.pci.analog-stereo", kPci, 0);
    pivra = sound->addSink("PivraAudio", "PivraAudio");
    sound->setDefaultSink("hdmi_out");
    sound->setDefaultSource("alsa_input.pci.analog-stereo");
    // Drops the records of this set-up, so a test sees only what the manager asked for.
    sound->clearChanges();
  }

  std::shared_ptr<audio::FakeSoundSystem> sound = std::make_shared<audio::FakeSoundSystem>();
  test::ScratchConfig scratch;
  std::unique_ptr<defaults::Defaults> settings;
  notify::NotificationCenter center;
  // Server indexes, not device IDs; audioDeviceIDForSink() converts them. They stay 0 in tests
  // that lay out their own devices.
  uint32_t hdmi = 0, speakers = 0, mic = 0, pivra = 0;
};

TEST_F(AudioManagerTest, LoadDevicesPicksTheBuiltInOutputAndTheVirtualDeviceAsInput) {
  layOutUsualMachine();
  auto m = makeManager();
  m->loadDevices();
  EXPECT_EQ(m->systemDeviceID(), audioDeviceIDForSink(speakers));
  EXPECT_EQ(m->pivraDeviceID(), audioDeviceIDForSink(pivra));
  // The whole list is compared: exactly one output change, then one input change.
  EXPECT_EQ(sound->changes(), (Changes{"sink:alsa_output.pci.analog-stereo", "source:PivraAudio.monitor"}));
  EXPECT_EQ(m->defaultDeviceID(true), m->pivraDeviceID()) << "a monitor is its sink's input side";
  EXPECT_EQ(m->defaultDeviceID(false), m->systemDeviceID());
  EXPECT_EQ(m->deviceNameForID(m->systemDeviceID()), "alsa_output.pci.analog-stereo");
  EXPECT_TRUE(m->isOutputDevice(m->pivraDeviceID()));
  // The built-in output's ID with its top bit set must not pass for an output device.
  EXPECT_FALSE(m->isOutputDevice(m->defaultDeviceID(false) | 0x80000000u));
}

TEST_F(AudioManagerTest, SwitchingTheOutputAndResettingAtTheEnd) {
  layOutUsualMachine();
  auto m = makeManager();
  m->loadDevices();
  // From here on the test reads the server's resulting defaults rather than its list of changes.
  sound->clearChanges();

  m->setOutputDeviceByPivraAudio();
  EXPECT_EQ(sound->defaultSinkName(), std::optional<std::string>("PivraAudio"));
  EXPECT_EQ(sound->defaultSourceName(), std::optional<std::string>("PivraAudio.monitor"));

  m->setOutputDeviceByBuildIn();
  EXPECT_EQ(sound->defaultSinkName(), std::optional<std::string>("alsa_output.pci.analog-stereo"));
  EXPECT_EQ(sound->defaultSourceName(), std::optional<std::string>("PivraAudio.monitor"));

  m->setOutputDeviceByPivraAudio();
  m->resetAudio();
  // The reset goes back to the built-in speakers, not to the HDMI output that was the default
  // before the manager loaded.
  EXPECT_EQ(sound->defaultSinkName(), std::optional<std::string>("alsa_output.pci.analog-stereo"));
  EXPECT_EQ(sound->defaultSourceName(), std::optional<std::string>("alsa_input.pci.analog-stereo"))
      << "the card's own input, never the output device's monitor";

  // The next cast keeps its sound on the computer: the microphone the reset gave back must not
  // be what the cast records.
  m->setOutputDeviceByBuildIn();
  EXPECT_EQ(sound->defaultSourceName(), std::optional<std::string>("PivraAudio.monitor"));
}

TEST_F(AudioManagerTest, ResetAudioChoosesTheBuiltInInputOrLeavesTheInputAlone) {
  struct Case {
    const char* what;
    // `micOnCard` adds a source tied to the speakers only by card number, `pciMic` one known only
    // by its bus property; with neither, the input should stay as it was.
    bool micOnCard;
    bool pciMic;
    const char* expectedSource;
  };
  for (const auto& c : {Case{"microphone on the built-in card", true, false, "card_mic"},
                        Case{"internal microphone without a card", false, true, "pci_mic"},
                        Case{"no built-in input", false, false, "PivraAudio.monitor"}}) {
    // A fresh server for each case, so devices and defaults of the previous one cannot leak in.
    sound = std::make_shared<audio::FakeSoundSystem>();
    sound->addSink("speakers", "Speakers", kInternal, 5);
    sound->addSink("PivraAudio");
    // Present in every case and added before the other microphones: a reset that took the first
    // real input would pick it and fail. Its card is 9, the speakers' is 5.
    sound->addSource("usb_mic", {{"device.bus", "usb"}}, 9);
    // Has no properties at all, so only card number 5, shared with the speakers, can lead to it.
    if (c.micOnCard) sound->addSource("card_mic", {}, 5);
    if (c.pciMic) sound->addSource("pci_mic", kPci);
    auto m = makeManager();
    m->loadDevices();
    m->setOutputDeviceByPivraAudio();
    sound->clearChanges();
    m->resetAudio();
    EXPECT_EQ(sound->defaultSinkName(), std::optional<std::string>("speakers")) << c.what;
    EXPECT_EQ(sound->defaultSourceName(), std::optional<std::string>(c.expectedSource)) << c.what;
    // Looks at every change made, not just the final state, so even a brief switch to the
    // speakers' monitor fails.
    for (const auto& change : sound->changes()) EXPECT_NE(change, "source:speakers.monitor") << c.what;
  }
}

TEST_F(AudioManagerTest, DeviceLookupByNameAndTheBuiltInSetting) {
  sound->addSink("usb_headset", "Headset", {{"device.bus", "usb"}});
  // Second of three candidates: the USB headset ahead of it is not built-in, and the PCI speakers
  // after it lose by order.
  const uint32_t second = sound->addSink("internal_speakers", "Speakers", kInternal);
  sound->addSink("pci_speakers", "Speakers 2", kPci);
  // Matches by description only, while the next sink has the exact name. The lookup must still
  // return this one, since order outranks the kind of match.
  const uint32_t firstPivra = sound->addSink("virtual_0", "PivraAudio");
  sound->addSink("PivraAudio", "Another");
  auto m = makeManager();

  // The first device in the server's order wins, matched by name or description.
  EXPECT_EQ(m->deviceIDForName("PivraAudio"), audioDeviceIDForSink(firstPivra));
  EXPECT_EQ(m->deviceIDForName("Nothing"), 0u);
  EXPECT_EQ(m->getSystemAudioDeviceID(), audioDeviceIDForSink(second));
  // Five sinks were added; their monitors are not counted as outputs.
  EXPECT_EQ(m->availableOutputDeviceIDs().size(), 5u);

  // The setting is matched by description here and overrides the properties: the USB headset now
  // counts as the built-in output.
  settings->setString(kBuiltInOutputDeviceKey, "Headset");
  EXPECT_EQ(m->deviceNameForID(m->getSystemAudioDeviceID()), "usb_headset");
  EXPECT_TRUE(m->checkBuildIn(m->getSystemAudioDeviceID()));
  // No device has this name, so the choice falls back to the properties and gives the internal
  // speakers again.
  settings->setString(kBuiltInOutputDeviceKey, "unplugged_dock");
  EXPECT_EQ(m->getSystemAudioDeviceID(), audioDeviceIDForSink(second)) << "a named device that is gone";
}

TEST_F(AudioManagerTest, NoBuiltInOutputLogsZeroAndLeavesTheOutputAlone) {
  sound->addSink("usb_headset", "Headset", {{"device.bus", "usb"}});
  sound->addSink("PivraAudio");
  sound->setDefaultSink("PivraAudio");
  sound->clearChanges();
  // Has to exist before loadDevices() runs, as the log line checked below is written there.
  test::CaptureSink logs;
  auto m = makeManager();
  m->loadDevices();
  EXPECT_TRUE(logs.contains("outID : 0")) << logs.all();
  EXPECT_EQ(m->systemDeviceID(), 0u);
  // Loading makes changes of its own; they are dropped so that only the next two calls are judged.
  sound->clearChanges();
  m->setOutputDeviceByBuildIn();
  m->resetAudio();
  // Even with no built-in output, the input is still pointed at the virtual device's monitor, and
  // this is the only change.
  EXPECT_EQ(sound->changes(), (Changes{"source:PivraAudio.monitor"})) << "no output is switched";
}

TEST_F(AudioManagerTest, SpeakerVolumeAndMute) {
  struct Case {
    int64_t percent;
    Changes expected;
  };
  // Records read "volume:index:fraction" and "mute:index:flag". 70 sets 0.70 and unmutes; 0 and -5
  // only mute, with no volume change; 150 is limited to 1.00.
  const std::vector<Case> cases = {
      {70, {"volume:2:0.70", "mute:2:0"}},
      {1, {"volume:2:0.01", "mute:2:0"}},
      {0, {"mute:2:1"}},
      {-5, {"mute:2:1"}},
      {100, {"volume:2:1.00", "mute:2:0"}},
      {150, {"volume:2:1.00", "mute:2:0"}},
  };
  sound->addSink("speakers", "", kPci);  // index 0, its monitor 1
  sound->addSink("PivraAudio");          // index 2
  auto m = makeManager();
  m->loadDevices();
  for (const auto& c : cases) {
    sound->clearChanges();
    m->setSpeakerVolume(c.percent);
    EXPECT_EQ(sound->changes(), c.expected) << c.percent;
  }
  // A level that no case above used, set directly on the server, so the check shows that muting
  // did not write a volume.
  sound->setSinkVolume(2, 0.4f);
  m->setSpeakerVolume(0);
  EXPECT_EQ(sound->sinkVolume(2), std::optional<float>(0.4f)) << "muting leaves the volume";
  EXPECT_EQ(sound->sinkMute(2), std::optional<bool>(true));
}

TEST_F(AudioManagerTest, WithoutTheVirtualDeviceNothingIsSwitchedToIt) {
  sound->addSink("speakers", "", kPci);
  auto m = makeManager();
  m->loadDevices();
  EXPECT_EQ(m->pivraDeviceID(), 0u);
  // Loading may still choose the speakers as output; only the calls that need the virtual device
  // are checked for doing nothing.
  sound->clearChanges();
  m->setSpeakerVolume(70);
  m->setOutputDeviceByPivraAudio();
  EXPECT_TRUE(sound->changes().empty());
}

TEST_F(AudioManagerTest, DefaultOutputChangesAreReportedWhileListening) {
  layOutUsualMachine();
  auto m = makeManager();
  m->loadDevices();
  std::mutex mu;
  std::vector<notify::Dictionary> posted;
  auto token = center.addObserver(kAudoiDeviceChange, [&](const notify::Notification& n) {
    std::lock_guard lock(mu);
    // Copies the dictionary out, so it can be inspected after the notification is gone.
    posted.push_back(std::any_cast<notify::Dictionary>(n.object));
  });
  auto isPivra = [&](size_t i) { return std::get<bool>(posted.at(i).at("pivraAudio")); };

  sound->changeDefaultSinkFromOutside("PivraAudio");
  // Lets the pending report be handled first; without the drain an empty list would prove nothing.
  sound->drainListener();
  EXPECT_TRUE(posted.empty()) << "not listening yet";

  ASSERT_TRUE(m->listenSystemSpeaker(true));
  sound->changeDefaultSinkFromOutside("hdmi_out");
  sound->drainListener();
  // The first switch went to the HDMI output, so this is a real change back and must produce a
  // second report.
  sound->changeDefaultSinkFromOutside("PivraAudio");
  sound->drainListener();
  ASSERT_EQ(posted.size(), 2u);
  EXPECT_FALSE(isPivra(0));
  EXPECT_TRUE(isPivra(1));

  EXPECT_TRUE(m->listenSystemSpeaker(false));
  sound->changeDefaultSinkFromOutside("hdmi_out");
  sound->drainListener();
  // Still two: the switch made after listening was turned off adds nothing.
  EXPECT_EQ(posted.size(), 2u);
}

TEST_F(AudioManagerTest, WithoutASoundServerEveryCallDoesNothing) {
  // The devices are laid out before the server goes away, so the zeros below come from the lost
  // server and not from an empty machine.
  layOutUsualMachine();
  sound->setAvailable(false);
  auto m = makeManager();
  m->loadDevices();
  m->setOutputDeviceByPivraAudio();
  m->setOutputDeviceByBuildIn();
  m->resetAudio();
  m->setSpeakerVolume(70);
  EXPECT_FALSE(m->listenSystemSpeaker(true));
  EXPECT_EQ(m->systemDeviceID(), 0u);
  EXPECT_EQ(m->pivraDeviceID(), 0u);
  EXPECT_EQ(m->defaultDeviceID(false), 0u);
  // A valid sink's ID is used, so the refusal is due to the server alone.
  EXPECT_FALSE(m->setOutputDeviceMuted(audioDeviceIDForSink(speakers), true));
  EXPECT_TRUE(sound->changes().empty());
}

TEST_F(AudioManagerTest, MutingTheDefaultOutputDevice) {
  layOutUsualMachine();
  auto m = makeManager();
  m->loadDevices();
  sound->clearChanges();
  EXPECT_TRUE(m->setOutputDeviceMuted(m->defaultDeviceID(false), true));
  EXPECT_EQ(sound->sinkMute(speakers), std::optional<bool>(true));
  // ID 0 stands for "no device" and is refused; the list below shows that it sent no request
  // either.
  EXPECT_FALSE(m->setOutputDeviceMuted(0, true));
  EXPECT_EQ(sound->changes(), (Changes{"mute:" + std::to_string(speakers) + ":1"}));
}

// The casting screen's mute is undone on the device it muted, wherever the default output went
// since, and nothing else is unmuted: steps "mute", "unmute" (the speaker icon on the default
// output), "to PivraAudio" (the sound switched to the receiver), then the end of the cast.
TEST_F(AudioManagerTest, TheCastsMuteIsUndoneOnTheDevicesItMuted) {
  // `steps` are replayed in order, and the two flags give the state expected just before
  // undoCastMute().
  struct Case {
    const char* name;
    std::vector<std::string> steps;
    bool speakersMutedBefore, pivraMutedBefore;  // at the end, before the undo
  };
  // In the last case the speakers are muted, the sound moves, and the unmute reaches only
  // PivraAudio, the default by then. The speakers are still muted at the end, so the undo must
  // remember them and not just look at the current default.
  const Case cases[] = {
      {"muted on the speakers", {"mute"}, true, false},
      {"muted, then the sound to the receiver (the mute goes along)", {"mute", "to PivraAudio", "mute"}, true, true},
      {"muted and unmuted", {"mute", "unmute"}, false, false},
      {"muted, to the receiver, unmuted there", {"mute", "to PivraAudio", "mute", "unmute"}, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // New devices for each case, so no mute carries over from the one before.
    sound = std::make_shared<audio::FakeSoundSystem>();
    layOutUsualMachine();
    // Set directly on the server, before the manager exists, so the cast has no record of it and
    // must leave it alone.
    sound->setSinkMute(hdmi, true);  // the user's own mute
    auto m = makeManager();
    m->loadDevices();
    for (const auto& step : c.steps) {
      if (step == "to PivraAudio") m->setOutputDeviceByPivraAudio();
      else EXPECT_TRUE(m->setDefaultOutputMutedForCast(step == "mute"));
    }
    // The query returns an optional; a sink with no answer is counted as not muted.
    EXPECT_EQ(sound->sinkMute(speakers).value_or(false), c.speakersMutedBefore);
    EXPECT_EQ(sound->sinkMute(pivra).value_or(false), c.pivraMutedBefore);
    m->undoCastMute();
    EXPECT_EQ(sound->sinkMute(speakers).value_or(false), false);
    EXPECT_EQ(sound->sinkMute(pivra).value_or(false), false);
    EXPECT_EQ(sound->sinkMute(hdmi), std::optional<bool>(true)) << "a mute the cast did not make stays";
    sound->clearChanges();
    // The first undo also forgets its list, so a repeat must not send even a harmless unmute,
    // which could cancel a mute the user made since.
    m->undoCastMute();
    EXPECT_TRUE(sound->changes().empty()) << "undone once";
  }
}

}  // namespace
}  // namespace pivra
