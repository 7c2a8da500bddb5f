// The display engine on the fake backend, in virtual time.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <set>

#include "display/DisplayManager.h"
#include "display/Dummy.h"
#include "display/DummyDefinition.h"
#include "display/DummyManager.h"
#include "display/virDisplay.h"
#include "display_test_support.h"
#include "platform/log/log.h"
#include "platform/x11/fake_display_backend.h"
#include "support/capture_sink.h"
#include "support/manual_clock.h"
#include "support/test_main_loop.h"

using namespace std::chrono_literals;
using namespace pivra;
using namespace pivra::display;
using pivra::x11::FakeDisplayBackend;
using pivra::x11::OnlineDisplay;

namespace {

// This text is compared whole. It is the alert shown after the answer when a stored display is
// brought back; a newly created display carries the same news in its first alert instead.
constexpr const char* kMonitorOnlyMessage = "The pointer and windows cannot enter the extended screen on this X server.";

// Runs the engine against a fake window server, a recording UI, scratch preferences and a clock
// that moves only when a test advances it. The engine is not started here: it starts at the first
// sharedInstance() call, so a test can store preferences or prepare the fake before that and have
// them seen at the start.
class EngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The fake and both factories must be in place before the engine's first use, because the
    // start already lists displays, installs the status item and asks for a sleep source.
    fake = std::make_shared<FakeDisplayBackend>();
    x11::DisplayBackend::setShared(fake);
    // The state is shared by the test and the UI object the engine owns, so alerts can still be
    // read after the engine has been reset.
    virDisplay::setEngineUiFactory([s = ui] { return std::make_unique<test::RecordingUi>(s); });
    // The handler is kept so a test can play the sleep source itself. No observer object is
    // returned, so nothing from the real system reaches the engine.
    virDisplay::setSleepWatcherFactory([this](std::function<void(bool)> handler) {
      sleepHandler = std::move(handler);
      return std::unique_ptr<workspace::SleepWakeObserver>();
    });
  }
  void TearDown() override {
    // The engine goes first, while the fake it talks to is still installed. Draining the queue
    // then runs work already posted, which would otherwise run inside the next test.
    virDisplay::resetForTesting();
    test::drainMainQueue();
    x11::DisplayBackend::setShared(nullptr);
    virDisplay::setEngineUiFactory(nullptr);
  }

  // Counts what the fake server shows, not what the registry holds; the registry catches up only
  // with its next pass. The result is used without a check, so call this only while listing works.
  size_t listed() { return fake->onlineDisplays()->size(); }
  // The count covers the log since it was last cleared. To see whether something ran, take the
  // count before and after and compare.
  int countLines(const std::string& needle) {
    auto lines = log.lines();
    return int(std::count_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.find(needle) != std::string::npos; }));
  }
  // Positions start at 1 and are part of the key, as in display1, serial1 and isConnected1. The
  // key and serial are 64 bits wide so that tests can store values that do not fit a 32-bit
  // serial.
  void storeDummy(int i, int64_t key, int64_t serial, bool connected) {
    auto& p = scratch.prefs();
    p.setInteger(prefKey(PrefKey::display, i), key);
    p.setInteger(prefKey(PrefKey::serial, i), serial);
    p.setBool(prefKey(PrefKey::isConnected, i), connected);
  }
  // An empty product leaves the registry without a name to show, which it lists as Unknown. The
  // width is 2560, so callers place neighbours by x to keep them from overlapping.
  OnlineDisplay monitor(uint32_t id, int32_t x, std::optional<std::string> product) {
    OnlineDisplay d;
    d.id = id;
    d.bounds = {x, 0, 2560, 1440};
    d.productName = product;
    d.name = d.connectorName = "DP-" + std::to_string(id);
    return d;
  }

  // Members are destroyed in reverse order, so the clock also outlives everything that may still
  // hold a timer on it.
  test::ManualClockScope clock;  // first: every timer below runs on it
  test::ScratchDefaults scratch;
  test::CaptureSink log;
  std::shared_ptr<FakeDisplayBackend> fake;
  // Alerts pile up over the whole test, also across an engine reset. Tests therefore compare
  // counts or look at the last entry.
  std::shared_ptr<test::RecordingUiState> ui = std::make_shared<test::RecordingUiState>();
  // Empty until the engine starts and asks for its sleep source. Calling it with true means going
  // to sleep, with false waking up.
  std::function<void(bool)> sleepHandler;
};

// ---- definitions ---------------------------------------------------------------------

struct CatalogueRow {
  // The small size belongs to the lowest multiplier and the large size to the highest; the columns
  // ending in 16 hold for the 16K limit. Row 10 steps by 32x18: times 40 is 1280x720, times 256 is
  // 8192x4608, times 512 is 16384x9216.
  int64_t key, min, max, max16, smallW, smallH, largeW, largeH, largeW16, largeH16;
};
// In each row the lowest multiplier is the first whose short side reaches 720, and the highest is
// the last whose long side stays within 8192 or 16384. Row 60 steps by 86x36: 95 gives 8170 wide,
// while 96 would give 8256. In the upright rows, such as 110, the height is the long side.
const CatalogueRow kCatalogue[] = {
    {10, 40, 256, 512, 1280, 720, 8192, 4608, 16384, 9216},
    {20, 36, 256, 512, 1152, 720, 8192, 5120, 16384, 10240},
    {30, 30, 256, 512, 960, 720, 8192, 6144, 16384, 12288},
    {40, 3, 16, 32, 1536, 810, 8192, 4320, 16384, 8640},
    {50, 14, 64, 128, 1792, 756, 8192, 3456, 16384, 6912},
    {60, 20, 95, 190, 1720, 720, 8170, 3420, 16340, 6840},
    {70, 72, 341, 682, 1728, 720, 8184, 3410, 16368, 6820},
    {80, 72, 256, 512, 2304, 720, 8192, 2560, 16384, 5120},
    {90, 40, 128, 256, 2560, 720, 8192, 2304, 16384, 4608},
    {100, 18, 204, 409, 720, 720, 8160, 8160, 16360, 16360},
    {110, 40, 256, 512, 720, 1280, 4608, 8192, 9216, 16384},
    {120, 36, 256, 512, 720, 1152, 5120, 8192, 10240, 16384},
    {130, 30, 256, 512, 720, 960, 6144, 8192, 12288, 16384},
    {140, 3, 16, 32, 810, 1536, 4320, 8192, 8640, 16384},
    {210, 36, 273, 546, 1080, 720, 8190, 5460, 16380, 10920},
    {220, 30, 273, 546, 900, 720, 8190, 6552, 16380, 13104},
    {350, 8, 53, 107, 1216, 800, 8056, 5300, 16264, 10700},
    {360, 9, 62, 124, 1188, 738, 8184, 5084, 16368, 10168},
    {370, 3, 20, 41, 1194, 834, 7960, 5560, 16318, 11398},
};

TEST_F(EngineTest, CatalogueForBothLongSideLimits) {
  for (bool enable16K : {false, true}) {
    SCOPED_TRACE(enable16K ? "enable16K" : "8K");
    scratch.prefs().setBool("enable16K", enable16K);
    // The limit is taken from the setting when the table is built, so a change of enable16K needs
    // a rebuild before the definitions are read.
    DummyManager::rebuildDummyDefinitionTable();
    const auto& table = DummyManager::dummyDefinitions();
    ASSERT_EQ(table.size(), std::size(kCatalogue));
    for (const auto& row : kCatalogue) {
      SCOPED_TRACE(row.key);
      ASSERT_TRUE(table.count(row.key));
      const auto& d = table.at(row.key);
      EXPECT_EQ(d.minMultiplier, row.min);
      EXPECT_EQ(d.maxMultiplier, enable16K ? row.max16 : row.max);
      EXPECT_EQ(d.refreshRates, std::vector<double>{60.0});
      auto modes = d.modes();
      ASSERT_FALSE(modes.empty());
      // The modes run from the smallest to the largest, so the first and last entries show both
      // ends of the range.
      EXPECT_EQ(modes.front().width, uint32_t(row.smallW));
      EXPECT_EQ(modes.front().height, uint32_t(row.smallH));
      EXPECT_EQ(modes.back().width, uint32_t(enable16K ? row.largeW16 : row.largeW));
      EXPECT_EQ(modes.back().height, uint32_t(enable16K ? row.largeH16 : row.largeH));
    }
  }
  EXPECT_EQ(DummyManager::dummyDefinitions().at(370).description, "14.3:10 (iPad Pro 11\")");
}

TEST_F(EngineTest, DefinitionTenModesAndDescriptor) {
  DummyManager::rebuildDummyDefinitionTable();
  const auto& d = DummyManager::dummyDefinitions().at(10);
  auto modes = d.modes();
  // Both ends count: multipliers 40 to 256 give 256 - 40 + 1 = 217 modes.
  ASSERT_EQ(modes.size(), 217u);
  for (size_t i = 0; i < modes.size(); ++i) {
    EXPECT_EQ(modes[i].width, 1280 + 32 * i);
    EXPECT_EQ(modes[i].height, 720 + 18 * i);
    EXPECT_EQ(modes[i].refreshRate, 60.0);
  }
  auto v = makeDescriptor(d, "Pivra Cast 16:9", 77);
  EXPECT_EQ(v.maxPixelsWide, 8192u);
  EXPECT_EQ(v.maxPixelsHigh, 4608u);
  // 531.3 by 298.9 mm is a 16:9 area with a diagonal of 609.6 mm, which is 24 inches. The stand-by
  // definition below has the same ratio and so must come out with the same size.
  EXPECT_NEAR(v.widthMillimeters, 531.3, 0.05);
  EXPECT_NEAR(v.heightMillimeters, 298.9, 0.05);
  EXPECT_EQ(v.productID, 3848u);
  EXPECT_EQ(v.vendorID, 0xF0F0u);
  EXPECT_EQ(v.serialNum, 77u);
  EXPECT_EQ(v.whitePoint.x, 0.95);
  EXPECT_EQ(v.whitePoint.y, 1.0);
  EXPECT_EQ(v.redPrimary.x, 0.454);
  EXPECT_EQ(v.greenPrimary.y, 0.674);
  EXPECT_EQ(v.bluePrimary.x, 0.157);

  // With lowest and highest multiplier both 1 there is exactly one mode, 1920x1080, which is what
  // the stand-by display needs.
  DummyDefinition standby(1920, 1080, 1, 1, 1, {60.0}, "Dummy Temp");
  auto s = makeDescriptor(standby, "Dummy Temp", 0);
  EXPECT_EQ(s.maxPixelsWide, 1920u);
  EXPECT_EQ(s.maxPixelsHigh, 1080u);
  EXPECT_EQ(s.productID, 65535u);
  EXPECT_NEAR(s.widthMillimeters, 531.3, 0.05);
  ASSERT_EQ(standby.modes().size(), 1u);

  // The last argument decides whether the constructor connects at once. With false no display is
  // made, which is enough to check the name.
  Dummy dummy(d, 5, false);
  EXPECT_EQ(dummy.displayName(), "Pivra Cast 16:9");
  EXPECT_EQ(Dummy(DummyDefinition(1, 1, 1, 1, 1, {60.0}, "Plain"), 5, false).displayName(), "Pivra Cast Plain");
}

// ---- dummies ------------------------------------------------------------------------

TEST_F(EngineTest, DummyConnectStatesAndSerials) {
  DummyManager::rebuildDummyDefinitionTable();
  const auto& def = DummyManager::dummyDefinitions().at(10);

  // A serial of 0 asks for a fresh one, and the result must never be 0 itself. Asking for more
  // than 6 different values out of 8 leaves room for one chance repeat.
  std::set<uint32_t> serials;
  for (int i = 0; i < 8; ++i) {
    Dummy d(def, 0, false);
    EXPECT_NE(d.serialNum(), 0u);
    serials.insert(d.serialNum());
  }
  EXPECT_GT(serials.size(), 6u);
  EXPECT_EQ(Dummy(def, 4242, false).serialNum(), 4242u);

  // Connected by the constructor, so the server shows two displays: its own first screen and this
  // one.
  Dummy d(def, 99, true);
  ASSERT_TRUE(d.isConnected());
  const uint32_t firstId = d.displayIdentifier();
  EXPECT_EQ(listed(), 2u);
  log.clear();
  // Connecting a display that is already up takes it down and makes it again. The server's list
  // stays at two, but the display gets a new id, so an id read earlier must not be kept.
  ASSERT_TRUE(d.connectDummy(false));  // connect cycle
  auto lines = log.all();
  auto cycle = lines.find("Interpreting as connect cycle");
  auto disc = lines.find("Disconnected virtual display: Pivra Cast 16:9");
  auto ok = lines.find("Display Pivra Cast 16:9 successfully connected");
  ASSERT_NE(cycle, std::string::npos);
  ASSERT_NE(disc, std::string::npos);
  ASSERT_NE(ok, std::string::npos);
  // The positions in the log prove the order: the old display must be gone before the new one is
  // reported as connected.
  EXPECT_LT(cycle, disc);
  EXPECT_LT(disc, ok);
  EXPECT_NE(d.displayIdentifier(), firstId);
  EXPECT_EQ(listed(), 2u);

  // True marks the display as taken down by sleep. Only with that mark may a wake bring it back,
  // and an ordinary connect clears it.
  d.disconnectDummy(true);
  EXPECT_FALSE(d.isConnected());
  EXPECT_TRUE(d.isSleepDisconnected());
  EXPECT_EQ(listed(), 1u);
  ASSERT_TRUE(d.connectDummy(false));
  EXPECT_FALSE(d.isSleepDisconnected());
  d.disconnectDummy(false);
  // The disconnect above was an ordinary one and left no sleep mark. A display the user switched
  // off must not return just because the machine wakes.
  EXPECT_FALSE(d.connectDummy(true)) << "sleep reconnect of a dummy sleep did not take down";
  EXPECT_FALSE(d.isConnected());

  log.clear();
  d.disconnectDummy(false);  // not connected: no harm, still logged
  EXPECT_TRUE(log.contains("Disconnected virtual display: Pivra Cast 16:9"));

  // A failed create must leave the object unconnected with its serial unchanged, so that a later
  // try makes the same display again.
  fake->setCreateFails(true);
  EXPECT_FALSE(d.connectDummy(false));
  EXPECT_FALSE(d.isConnected());
  EXPECT_TRUE(log.contains("Failed to connect display Pivra Cast 16:9"));
  EXPECT_EQ(d.serialNum(), 99u);
}

// ---- stored preferences ---------------------------------------------------------------

TEST_F(EngineTest, PreferencesRoundTripWithGap) {
  auto& p = scratch.prefs();
  // The count covers positions 1 to 3, but position 2 has no definition. Loaded displays are
  // numbered without gaps, so stored position 3 comes back as number 2.
  p.setInteger("numOfDummyDisplays", 3);
  storeDummy(1, 10, 123456, true);
  p.setString("associatedDisplayPrefsId1", "(X00@1)");
  p.setString("associatedDisplayName1", "X");
  // position 2 has no definition key
  p.setInteger("serial2", 5);
  // 4294967295 is the largest serial that fits 32 bits. It must survive both loading and saving
  // without turning negative.
  storeDummy(3, 20, 4294967295, false);
  // The table has to be built before the load, which looks up the stored keys in it; a key that is
  // not found there is skipped.
  DummyManager::rebuildDummyDefinitionTable();
  DummyManager::loadDummiesFromDefaults();

  ASSERT_EQ(DummyManager::dummyCount(), 2u);
  auto first = DummyManager::dummyByNumber(1);
  auto second = DummyManager::dummyByNumber(2);
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->serialNum(), 123456u);
  EXPECT_FALSE(first->isConnected()) << "stored as connected, back unconnected: only an extended screen connects it";
  EXPECT_EQ(first->associatedDisplayPrefsId, "(X00@1)");
  EXPECT_EQ(first->associatedDisplayName, "X");
  EXPECT_EQ(second->serialNum(), 4294967295u);
  EXPECT_FALSE(second->isConnected());
  EXPECT_EQ(second->dummyDefinition().aspectHeight, 10);
  EXPECT_EQ(second->associatedDisplayPrefsId, "");

  // Saving writes the new numbering over positions 1 and 2 and sets the count to 2. Position 3 is
  // not erased, but the count keeps the next load from reaching it.
  DummyManager::saveDummiesToDefaults();
  p.reload();
  EXPECT_EQ(p.integerForKey("numOfDummyDisplays"), 2);
  EXPECT_EQ(p.integerForKey("display1"), 10);
  EXPECT_EQ(p.integerForKey("serial1"), 123456);
  EXPECT_FALSE(p.boolForKey("isConnected1"));
  EXPECT_EQ(p.integerForKey("display2"), 20);
  EXPECT_EQ(p.integerForKey("serial2"), 4294967295);
  EXPECT_FALSE(p.boolForKey("isConnected2"));
  EXPECT_EQ(p.stringForKey("associatedDisplayPrefsId1"), "(X00@1)");
  EXPECT_EQ(p.integerForKey("display3"), 20) << "stale positions stay";

  // the same list comes back at the next start
  DummyManager::resetForTesting();
  DummyManager::rebuildDummyDefinitionTable();
  DummyManager::loadDummiesFromDefaults();
  ASSERT_EQ(DummyManager::dummyCount(), 2u);
  EXPECT_EQ(DummyManager::dummyByNumber(1)->serialNum(), 123456u);
  EXPECT_EQ(DummyManager::dummyByNumber(2)->serialNum(), 4294967295u);
}

TEST_F(EngineTest, RestoreRejectsBadSerialsAndHugeCounts) {
  auto& p = scratch.prefs();
  struct Case {
    int64_t stored;
    bool kept;
  };
  // Valid serials run from 1 to 4294967295. Cut to 32 bits, -1 would turn into 4294967295 and
  // 4294967296 into 0, so the range must be checked before the value is narrowed.
  const Case cases[] = {{0, false}, {-1, false}, {4294967296, false}, {1, true}, {77, true}};
  p.setInteger("numOfDummyDisplays", int64_t(std::size(cases)));
  for (size_t i = 0; i < std::size(cases); ++i) storeDummy(int(i + 1), 10, cases[i].stored, false);
  storeDummy(6, 999, 5, false);  // unknown key beyond the count: never read
  DummyManager::rebuildDummyDefinitionTable();
  DummyManager::loadDummiesFromDefaults();
  // A bad serial does not cost the entry: the display is still restored, with a fresh serial, and
  // the log names the stored value and its position.
  ASSERT_EQ(DummyManager::dummyCount(), std::size(cases));
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].stored);
    auto d = DummyManager::dummyByNumber(int64_t(i + 1));
    EXPECT_NE(d->serialNum(), 0u);
    if (cases[i].kept) EXPECT_EQ(d->serialNum(), uint32_t(cases[i].stored));
    else EXPECT_TRUE(log.contains("Stored serial " + std::to_string(cases[i].stored) + " of position " + std::to_string(i + 1)));
  }

  // A hand-edited count does not make restore walk billions of positions.
  DummyManager::resetForTesting();
  p.setInteger("numOfDummyDisplays", 4000000000);
  // Twenty usable positions are stored while the count claims four thousand million. The load must
  // stop at its own limit, so this check needs that limit to be no more than 20.
  for (int i = 1; i <= 20; ++i) storeDummy(i, 10, i, false);
  DummyManager::rebuildDummyDefinitionTable();
  DummyManager::loadDummiesFromDefaults();
  EXPECT_EQ(DummyManager::dummyCount(), size_t(kMaxStoredDummies));

  // Unknown definition keys and non-numbers are skipped, leaving no gap.
  DummyManager::resetForTesting();
  p.setInteger("numOfDummyDisplays", 3);
  storeDummy(1, 15, 1, false);
  // Key 15 is not in the catalogue and this text is no number, so only position 3 is left. It
  // becomes number 1 and keeps its serial 3.
  p.setString("display2", "ten");
  storeDummy(3, 30, 3, false);
  DummyManager::rebuildDummyDefinitionTable();
  DummyManager::loadDummiesFromDefaults();
  ASSERT_EQ(DummyManager::dummyCount(), 1u);
  EXPECT_EQ(DummyManager::dummyByNumber(1)->serialNum(), 3u);
}

TEST_F(EngineTest, FirstLaunchDefaultsAndBuildNumber) {
  auto& p = scratch.prefs();
  DummyManager::applyFirstLaunchDefaults(std::string("57"));
  EXPECT_TRUE(p.boolForKey("appAlreadyLaunched"));
  EXPECT_TRUE(p.boolForKey("SUEnableAutomaticChecks"));
  EXPECT_EQ(p.integerForKey("buildNumber"), 57);
  // Turned off the way a user would do it, to show that the second call leaves the choice alone.
  // The build number, in contrast, is written on each call.
  p.setBool("SUEnableAutomaticChecks", false);
  log.clear();
  DummyManager::applyFirstLaunchDefaults(std::string("58"));
  EXPECT_FALSE(p.boolForKey("SUEnableAutomaticChecks")) << "only the first launch writes it";
  EXPECT_FALSE(log.contains("Setting default preferences."));
  EXPECT_EQ(p.integerForKey("buildNumber"), 58);

  // Text that holds no usable number gives 1: nothing, an empty string, a lone sign or a leading
  // space. One past the largest 64-bit value also gives 1 instead of wrapping, while both limits
  // themselves are accepted.
  const std::pair<std::optional<std::string>, int64_t> builds[] = {
      {"57", 57}, {"1.2", 1}, {std::nullopt, 1}, {"+12", 12}, {"-3", -3}, {"", 1}, {"-", 1},
      {"9223372036854775807", INT64_MAX}, {"9223372036854775808", 1}, {"-9223372036854775808", INT64_MIN}, {" 5", 1}};
  for (const auto& [text, want] : builds) EXPECT_EQ(parseBuildNumber(text), want) << text.value_or("<none>");
}

// ---- registry -----------------------------------------------------------------------

TEST_F(EngineTest, PrefsIdExamples) {
  // The id joins the name without spaces, the vendor and the model, then the display id or the
  // serial after the @. The last argument picks which: 5 here, 12345 in the next line.
  EXPECT_EQ(makePrefsId(5, "DELL U2720Q", 4268, 41234, 12345, false), "(DELLU2720Q426841234@5)");
  EXPECT_EQ(makePrefsId(5, "DELL U2720Q", 4268, 41234, 12345, true), "(DELLU2720Q426841234@12345)");
  EXPECT_EQ(makePrefsId(9, "Pivra Cast 16:9", std::nullopt, std::nullopt, std::nullopt, true), "(PivraCast16:900@9999)");
  // The spaces outside ASCII take several bytes in UTF-8 and must go as a whole. The next check
  // makes sure that a letter of several bytes comes through unharmed.
  EXPECT_EQ(removeWhitespace("a\tb\nc\u00A0d\u3000e\u2009f g"), "abcdefg");
  EXPECT_EQ(removeWhitespace("Écran\u00A02"), "Écran2");

  // A virtual display uses its serial even with the setting off, because its display id changes
  // each time it is connected. Without a serial that gives 9999.
  Display virt(9, "Virtual Thing", std::nullopt, std::nullopt, std::nullopt, true, false);
  EXPECT_EQ(virt.prefsId, "(VirtualThing00@9999)");
  Display named(3, "LG HDR 4K", 7789, 30471, 999, false, false);
  EXPECT_EQ(named.prefsId, "(LGHDR4K778930471@3)");
  EXPECT_TRUE(log.contains("Display init with prefsIdentifier (LGHDR4K778930471@3)"));
  // The setting is read while a Display is being built, so the same values now give an id that
  // ends in the serial.
  scratch.prefs().setBool("alwaysUseSerialForDisplayPrefsId", true);
  EXPECT_EQ(Display(3, "LG HDR 4K", 7789, 30471, 999, false, false).prefsId, "(LGHDR4K778930471@999)");
}

TEST_F(EngineTest, RegistryNamesDuplicatesDummiesAndLimits) {
  // The fake starts with a screen of its own. Removing it makes the registry's numbers follow the
  // screens added below, starting at 1.
  fake->removeScreen(1);
  auto a = monitor(11, 0, "DELL U2720Q");
  a.isPrimary = true;
  a.vendorNumber = 4268;
  a.modelNumber = 41234;
  a.serialNumber = 1;
  // Same name, vendor and model as the first, so only the display id can keep the two prefs ids
  // apart while the serial setting is off.
  auto b = monitor(12, 2560, "DELL U2720Q");
  b.vendorNumber = 4268;
  b.modelNumber = 41234;
  b.serialNumber = 2;
  fake->addScreen(a);
  fake->addScreen(b);
  fake->addScreen(monitor(13, 5120, std::nullopt));
  fake->addScreen(monitor(14, 7680, std::nullopt));
  auto dummy = monitor(15, 10240, "Dummy Temp");
  dummy.isVirtual = true;
  fake->addScreen(dummy);
  DisplayManager::refreshOnlineDisplays();
  auto& list = DisplayManager::displays();
  ASSERT_EQ(list.size(), 5u);
  EXPECT_EQ(list.at(1)->name, "DELL U2720Q (1)");
  EXPECT_EQ(list.at(2)->name, "DELL U2720Q (2)");
  EXPECT_NE(list.at(1)->prefsId, list.at(2)->prefsId);
  EXPECT_EQ(list.at(1)->prefsId, "(DELLU2720Q426841234@11)") << "the suffix is not part of the id";
  EXPECT_EQ(list.at(3)->name, "Unknown (1)");
  EXPECT_EQ(list.at(4)->name, "Unknown (2)");
  EXPECT_TRUE(list.at(5)->isDummy);
  EXPECT_TRUE(list.at(5)->isVirtual);
  EXPECT_EQ(list.at(5)->prefsId, "(DummyTemp00@9999)");
  EXPECT_TRUE(log.contains("Display found - VIRTUAL DUMMY id: 15, name: Dummy Temp"));
  EXPECT_EQ(DisplayManager::displayByPrefsId("(DELLU2720Q426841234@12)"), list.at(2));
  // Text that is only the beginning of both stored ids. The lookup must compare the whole id, or
  // it would return one of the two monitors by accident.
  EXPECT_EQ(DisplayManager::displayByPrefsId("(DELLU2720Q426841234@1"), nullptr);

  // Twenty more make 25 screens on the server, but the registry stops at 16 and its counter with
  // it.
  for (uint32_t id = 20; id < 40; ++id) fake->addScreen(monitor(id, int32_t(id) * 3000, "M" + std::to_string(id)));
  DisplayManager::refreshOnlineDisplays();
  EXPECT_EQ(DisplayManager::displays().size(), 16u);
  EXPECT_EQ(DisplayManager::displayCounter(), 16);

  // When the list cannot be read, the registry ends up empty. It must not go on offering displays
  // from the previous pass.
  fake->setListFails(true);
  DisplayManager::refreshOnlineDisplays();
  EXPECT_TRUE(DisplayManager::displays().empty());
  EXPECT_TRUE(log.contains("Unable to get display list."));
}

TEST_F(EngineTest, AssociatedDummiesFollowTheirDisplay) {
  auto& p = scratch.prefs();
  p.setInteger("numOfDummyDisplays", 1);
  storeDummy(1, 10, 8, false);
  p.setString("associatedDisplayPrefsId1", "(DELL426841234@44)");
  // The start loads the stored display but leaves it unconnected, since no screen with the
  // associated id is there.
  auto& engine = virDisplay::sharedInstance();
  auto d = DummyManager::dummyByNumber(1);
  ASSERT_TRUE(d);
  EXPECT_FALSE(d->isConnected()) << "its display is not there";

  auto dell = monitor(44, 1920, "DELL");
  dell.vendorNumber = 4268;
  dell.modelNumber = 41234;
  fake->addScreen(dell);
  // Adding the screen posts an event, and the pass runs 250 ms later. It builds (DELL426841234@44)
  // from name, vendor, model and display id, which equals the stored association, and so connects
  // the display.
  clock.advance(250ms);
  EXPECT_TRUE(d->isConnected());
  EXPECT_TRUE(log.contains("Connecting associated dummy Pivra Cast 16:9 for display (DELL426841234@44)"));
  // The connected state is saved by the same pass, so the preferences are read again before the
  // check.
  p.reload();
  EXPECT_TRUE(p.boolForKey("isConnected1"));

  fake->removeScreen(44);
  clock.advance(250ms);
  clock.advance(250ms);  // our own display's removal is one more event
  EXPECT_FALSE(d->isConnected());
  EXPECT_TRUE(log.contains("Disconnecting associated dummy Pivra Cast 16:9 for lack of display (DELL426841234@44)"));
  (void)engine;
}

// ---- reconfiguration, sleep and wake ---------------------------------------------------------

TEST_F(EngineTest, ReconfigurationBurstGivesOnePass) {
  auto& engine = virDisplay::sharedInstance();
  EXPECT_EQ(DisplayManager::displays().size(), 1u) << "the forced first pass ran inside the first call";
  // The forced first pass has logged this line already, so later checks compare with this count
  // and not with zero.
  const int passes = countLines("Request for display configuration");

  fake->addScreen(monitor(7, 1920, "Side"));  // event 1
  for (int i = 2; i <= 5; ++i) {
    clock.advance(100ms);
    // Each event raises the counter by one. The check comes before the next post, so in round i it
    // has seen i - 1 events. The 100 ms steps are shorter than the wait of 250 ms, so each new
    // event puts the pass off again.
    EXPECT_EQ(engine.reconfigureID(), i - 1);
    fake->postReconfiguration();
  }
  // Draining lets the engine handle the fifth event. Its wait starts now, so 249 ms is still too
  // early and one more millisecond is enough.
  test::drainMainQueue();
  EXPECT_EQ(engine.reconfigureID(), 5);
  clock.advance(249ms);
  EXPECT_EQ(DisplayManager::displays().size(), 1u) << "no pass before 0.25 s after the last event";
  EXPECT_EQ(countLines("Request for display configuration"), passes);
  clock.advance(1ms);
  EXPECT_EQ(DisplayManager::displays().size(), 2u);
  EXPECT_EQ(countLines("Request for display configuration"), passes + 1);
  EXPECT_TRUE(log.contains("Request for display configuration with reconfigreID 5"));
  // The pass sets the counter back to 0. The five seconds that follow show that the four earlier
  // events left no timer behind that still runs.
  EXPECT_EQ(engine.reconfigureID(), 0);
  clock.advance(5s);
  EXPECT_EQ(countLines("Request for display configuration"), passes + 1);

  // Asleep, events only count up; nothing runs until an event after wake.
  engine.sleepNotification();
  fake->postReconfiguration();
  fake->postReconfiguration();
  clock.advance(1s);
  EXPECT_EQ(engine.reconfigureID(), 2);
  EXPECT_EQ(countLines("Request for display configuration"), passes + 1);
  engine.wakeNotification();
  // Waking alone starts no pass for the two events counted during sleep. This new event does, and
  // one pass covers all three.
  fake->postReconfiguration();
  clock.advance(250ms);
  EXPECT_EQ(countLines("Request for display configuration"), passes + 2);
}

TEST_F(EngineTest, SleepAndWakeWithStandbyAndDelayedReconnect) {
  // With this setting on, sleep takes our displays down and the wake brings them back after a
  // delay. With it off they stay up, as the next test shows.
  scratch.prefs().setBool("reconnectAfterSleep", true);
  auto& engine = virDisplay::sharedInstance();
  ASSERT_TRUE(sleepHandler) << "the engine follows a sleep source";
  auto n = DummyManager::createDummyByDefinitionId(10);
  ASSERT_TRUE(n);
  auto d = DummyManager::dummyByNumber(*n);
  ASSERT_TRUE(d->isConnected());
  // Taken after the display was made, so that below only the stand-by display adds to it.
  const int createsBefore = fake->createCount();

  sleepHandler(true);
  sleepHandler(true);  // screens asleep, then the system: one stand-by display
  EXPECT_TRUE(engine.isSleep());
  EXPECT_EQ(fake->createCount(), createsBefore + 1);
  auto list = *fake->onlineDisplays();
  // The first screen and the stand-by display. Ours is down by now, or there would be three.
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list.back().name, "Dummy Temp");
  EXPECT_EQ(list.back().bounds.width, 1920u);
  EXPECT_EQ(list.back().bounds.height, 1080u);
  EXPECT_FALSE(d->isConnected());
  EXPECT_TRUE(d->isSleepDisconnected());
  EXPECT_TRUE(log.contains("Sleep intercepted, created temporary display with the size of 1920x1080"));

  sleepHandler(false);
  EXPECT_FALSE(engine.isSleep());
  EXPECT_EQ(listed(), 1u) << "the stand-by display goes at once";
  // The reconnect is due 2.5 s after the wake, so one millisecond before that nothing may have
  // changed.
  clock.advance(2499ms);
  EXPECT_FALSE(d->isConnected());
  clock.advance(1ms);
  EXPECT_TRUE(d->isConnected());
  EXPECT_TRUE(log.contains("Delayed reconnecting dummies after wake."));

  // Sleep again before the 2.5 s pass: the delayed reconnect does nothing.
  sleepHandler(true);
  sleepHandler(false);
  clock.advance(1s);
  // The reconnect from the last wake was due 1.5 s from here. Advancing 3 s goes past it, and it
  // must see that the machine is asleep again and leave the display down.
  sleepHandler(true);
  clock.advance(3s);
  EXPECT_FALSE(d->isConnected());
  EXPECT_TRUE(engine.isSleep());
}

TEST_F(EngineTest, SleepWithoutDummiesOrWithTempSleepDisabled) {
  auto& engine = virDisplay::sharedInstance();
  engine.sleepNotification();
  // Without a display of our own there is nothing to stand in for, so sleep makes no stand-by
  // display.
  EXPECT_EQ(fake->createCount(), 0);
  engine.wakeNotification();

  scratch.prefs().setBool("disableTempSleep", true);
  DummyManager::createDummyByDefinitionId(10);
  // The new display itself counts as a create, so the count is taken only now.
  const int creates = fake->createCount();
  engine.sleepNotification();
  EXPECT_EQ(fake->createCount(), creates);
  EXPECT_TRUE(DummyManager::dummyByNumber(1)->isConnected()) << "reconnectAfterSleep is off";
}

// ---- engine start ---------------------------------------------------------------------

struct Calls {
  // Counts the answers to one request, so a test can tell apart no answer, one answer and a second
  // one that should not come.
  int count = 0;
  ScreenList last;
  // The block holds a pointer to this object, so the object must live as long as the engine may
  // still answer the request.
  ScreenListBlock block() {
    return [this](const ScreenList& s) {
      ++count;
      last = s;
    };
  }
};

// The stored display comes back into the list at the start (a desktop or window cast starts the
// engine too), but on the screen only at the first extended-screen request, with its serial.
TEST_F(EngineTest, StartRestoresSweepsAndInstallsStatusItem) {
  auto& p = scratch.prefs();
  p.setInteger("numOfDummyDisplays", 1);
  storeDummy(1, 10, 31337, true);
  p.setBool("hideMenuIcon", true);
  // Left over from an earlier run as far as the engine can tell. It makes two screens before the
  // start, and the start must sweep it away.
  fake->addStaleVirtualDisplay("PivraCast-1-1");
  ASSERT_EQ(listed(), 2u);

  auto& engine = virDisplay::sharedInstance();
  EXPECT_EQ(ui->installs, 1);
  // The status item is installed even when the icon is to be hidden; the setting only decides
  // whether it shows.
  EXPECT_FALSE(ui->visible);
  EXPECT_TRUE(p.boolForKey("appAlreadyLaunched"));
  ASSERT_EQ(DummyManager::dummyCount(), 1u);
  auto d = DummyManager::dummyByNumber(1);
  EXPECT_EQ(d->serialNum(), 31337u);
  EXPECT_FALSE(d->isConnected()) << "nobody asked for an extended screen";
  EXPECT_EQ(listed(), 1u) << "the stale display is gone, and ours is not back";
  EXPECT_EQ(fake->createCount(), 0);
  EXPECT_EQ(DisplayManager::displays().size(), 1u) << "registry current when the first call returns";
  p.reload();
  EXPECT_EQ(p.integerForKey("numOfDummyDisplays"), 1) << "kept for the extended screen";
  EXPECT_EQ(p.integerForKey("serial1"), 31337);

  // A second call returns the same engine and does not repeat the start, so the install count
  // stays at 1.
  EXPECT_EQ(&virDisplay::sharedInstance(), &engine);
  EXPECT_TRUE(engine.screens().empty());
  EXPECT_EQ(ui->installs, 1);

  Calls c;
  // The stored display is used before a new one is made. The answer comes from the first poll, 100
  // ms later, once the server shows two screens.
  engine.createXXWithSize(1920, 1080, c.block());
  clock.advance(100ms);
  EXPECT_EQ(c.count, 1);
  EXPECT_TRUE(d->isConnected());
  EXPECT_EQ(DummyManager::dummyCount(), 1u) << "the stored one, not a new one";
  auto list = *fake->onlineDisplays();
  ASSERT_EQ(list.size(), 2u);
  // The stored serial reaches the server, so the system can recognise the display from the last
  // run.
  EXPECT_EQ(list.back().serialNumber, 31337u);
  EXPECT_EQ(ui->alerts, std::vector<std::string>{kMonitorOnlyMessage}) << "a display brought back is not announced as new";
}

// ---- the bridge -----------------------------------------------------------------------

TEST_F(EngineTest, CreateWithTwoScreensAnswersAtOnce) {
  fake->addScreen(monitor(7, 1920, "Side"));
  auto& engine = virDisplay::sharedInstance();
  Calls c;
  // Two screens of whatever kind already satisfy the request. It is answered inside the call, no
  // display is made, and the size, 1x1 here, does not matter.
  engine.createXXWithSize(1, 1, c.block());
  EXPECT_EQ(c.count, 1);
  ASSERT_EQ(c.last.size(), 2u);
  EXPECT_EQ(c.last.back()->displayID, 7u);
  EXPECT_EQ(c.last.front()->displayID, 1u);
  EXPECT_FALSE(engine.isCreatePending());
  EXPECT_EQ(fake->createCount(), 0);
  EXPECT_TRUE(ui->alerts.empty());
  clock.advance(1s);
  EXPECT_EQ(c.count, 1);
}

TEST_F(EngineTest, CreateMakesDisplayAndAnswersAfterAlert) {
  auto& engine = virDisplay::sharedInstance();
  Calls c;
  engine.createXXWithSize(1920, 1080, c.block());
  // The display is made inside the call, but the answer has to wait until the user has dismissed
  // the alert.
  EXPECT_EQ(c.count, 0);
  EXPECT_EQ(fake->createCount(), 1);
  ASSERT_EQ(ui->alerts.size(), 1u);
  EXPECT_EQ(ui->alerts[0], "A new virtual display was created and connected.");
  scratch.prefs().reload();
  // The new display is saved at once as position 1 with definition 10, the 16:9 one, so it is
  // there at the next start.
  EXPECT_EQ(scratch.prefs().integerForKey("numOfDummyDisplays"), 1);
  EXPECT_EQ(scratch.prefs().integerForKey("display1"), 10);

  clock.advance(2s);
  EXPECT_EQ(c.count, 0) << "the poll waits while the alert is up";
  ui->dismiss();
  clock.advance(100ms);
  EXPECT_EQ(c.count, 1);
  ASSERT_EQ(c.last.size(), 2u);
  EXPECT_EQ(c.last.back()->name, "Pivra Cast 16:9");
  EXPECT_FALSE(engine.isCreatePending());
  // Well past the ten-second limit of the poll. A poll that was not stopped by the answer would
  // show up as a second call or a time-out alert.
  clock.advance(20s);
  EXPECT_EQ(c.count, 1);
}

TEST_F(EngineTest, SecondCreateWhilePollingKeepsOnePoll) {
  // Hidden displays keep the server's list at one screen, so the poll goes on and the second
  // request meets a request still pending.
  fake->setHideNewDisplays(true);  // the server is slow to show the new display
  auto& engine = virDisplay::sharedInstance();
  Calls first, second;
  engine.createXXWithSize(1920, 1080, first.block());
  ui->dismiss();
  clock.advance(300ms);
  // The newer request takes the place of the pending one, and the first block is dropped without a
  // call. A caller must not count on an answer for each request it makes.
  engine.createXXWithSize(1920, 1080, second.block());
  EXPECT_EQ(fake->createCount(), 1) << "the recorded display is up; no second one";
  clock.advance(300ms);
  fake->setHideNewDisplays(false);
  clock.advance(100ms);
  EXPECT_EQ(first.count, 0) << "replaced by the newer request";
  EXPECT_EQ(second.count, 1);
  EXPECT_FALSE(engine.isCreatePending());
  clock.advance(10s);
  EXPECT_EQ(second.count, 1) << "no orphaned poll keeps calling";
  EXPECT_EQ(first.count, 0);
}

TEST_F(EngineTest, DeleteCancelsPendingCreate) {
  fake->setHideNewDisplays(true);
  auto& engine = virDisplay::sharedInstance();
  Calls create, del;
  engine.createXXWithSize(1920, 1080, create.block());
  ui->dismiss();
  clock.advance(200ms);
  ASSERT_TRUE(engine.isCreatePending());
  // Deleting first ends the pending create, then takes the display down, and only then answers,
  // with the one screen that is left.
  engine.deleteDisplayWithBlock(del.block());
  EXPECT_EQ(del.count, 1) << "answered inside the call";
  ASSERT_EQ(del.last.size(), 1u);
  EXPECT_FALSE(engine.isCreatePending());
  EXPECT_FALSE(engine.isDeletePending());
  EXPECT_EQ(ui->menuClears, 1);
  // The server would now show new displays, and the wait goes past the ten-second limit. Neither
  // the answer nor the time-out of the cancelled request may come.
  fake->setHideNewDisplays(false);
  clock.advance(15s);
  EXPECT_EQ(create.count, 0);
  EXPECT_EQ(del.count, 1);
  EXPECT_EQ(listed(), 1u);
  EXPECT_EQ(DummyManager::dummyCount(), 0u);
  // The saved count decides what the next start restores. With 0 there, the old entry at position
  // 1 is never read.
  scratch.prefs().reload();
  EXPECT_EQ(scratch.prefs().integerForKey("numOfDummyDisplays"), 0);
  EXPECT_EQ(scratch.prefs().integerForKey("display1"), 10) << "earlier positions remain";
  EXPECT_EQ(ui->alerts.size(), 1u) << "no time-out alert for a cancelled request";
}

TEST_F(EngineTest, DeleteWithoutVirtualDisplay) {
  auto& engine = virDisplay::sharedInstance();
  Calls c;
  engine.deleteDisplayWithBlock(c.block());
  EXPECT_EQ(c.count, 1);
  EXPECT_EQ(c.last.size(), 1u);
  scratch.prefs().reload();
  // hasKey tells a stored 0 from a key that was never written; the delete must store the count
  // even when there was nothing to remove.
  EXPECT_TRUE(scratch.prefs().hasKey("numOfDummyDisplays"));
  EXPECT_EQ(scratch.prefs().integerForKey("numOfDummyDisplays"), 0);
  Calls again;
  engine.deleteDisplayWithBlock(again.block());
  EXPECT_EQ(again.count, 1);
  EXPECT_EQ(c.count, 1);
}

TEST_F(EngineTest, RecordedButDisconnectedDisplayIsConnected) {
  auto& p = scratch.prefs();
  p.setInteger("numOfDummyDisplays", 1);
  storeDummy(1, 10, 5150, false);
  auto& engine = virDisplay::sharedInstance();
  // Loaded but not connected, so the server still shows only its own screen.
  ASSERT_EQ(listed(), 1u);
  Calls c;
  engine.createXXWithSize(1920, 1080, c.block());
  // Connecting the recorded display is what makes it on the server, hence one create while the
  // number of recorded displays stays the same.
  EXPECT_EQ(fake->createCount(), 1);
  EXPECT_EQ(DummyManager::dummyCount(), 1u) << "the recorded display is used, not a new one";
  clock.advance(100ms);
  EXPECT_EQ(c.count, 1);
  ASSERT_EQ(c.last.size(), 2u);
  EXPECT_EQ(fake->onlineDisplays()->back().serialNumber, 5150u);
  // No "created" alert; only, once answered, that this server's kind of display cannot be
  // entered by the pointer.
  EXPECT_EQ(ui->alerts, std::vector<std::string>{kMonitorOnlyMessage});
}

TEST_F(EngineTest, AMonitorOnlyDisplayIsToldOnceWithTheFirstAlert) {
  auto& engine = virDisplay::sharedInstance();
  // The second round asks again on the same engine after a delete. It gets the created alert
  // again, but without the news about the pointer.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    Calls c;
    engine.createXXWithSize(1920, 1080, c.block());
    ASSERT_EQ(ui->alerts.size(), size_t(round + 1));
    EXPECT_EQ(ui->alerts.back(), "A new virtual display was created and connected.");
    // The titles are the same in both rounds, so the difference shows only in the longer text that
    // goes with the alert.
    const bool toldHere = ui->infos.back().find("cannot be worked on") != std::string::npos;
    EXPECT_EQ(toldHere, round == 0) << "in the first alert only: " << ui->infos.back();
    EXPECT_TRUE(engine.monitorOnlyNoticeGiven());
    ui->dismiss();
    clock.advance(100ms);
    ASSERT_EQ(c.count, 1);
    EXPECT_EQ(ui->alerts.size(), size_t(round + 1)) << "no second alert after the answer";
    EXPECT_EQ(DummyManager::dummyByNumber(1)->displayKind(), x11::DisplayKind::virtualMonitor);
    // A delete without a block is allowed. It leaves one screen, so the next round has to create
    // again and is not answered at once.
    engine.deleteDisplayWithBlock(nullptr);
  }
}

// A caller that lays its own notice over its window (the connected screen's first-use notice)
// gets no alert of what was made beside it: one click, one notice. It learns at the answer that
// the pointer cannot enter the display, and that counts as told. A failure is still alerted.
TEST_F(EngineTest, ARequestWhoseCallerTellsWhatWasMadeShowsNoAlertOfIt) {
  auto& engine = virDisplay::sharedInstance();
  Calls c;
  // Left empty until the block runs, so an answer that never came is not taken for false.
  std::optional<bool> monitorOnlyAtAnswer;
  engine.createXXWithSize(
      1920, 1080,
      [&](const ScreenList& s) {
        // Makes a counting block and calls it right away, so the answer is counted as in the other
        // tests and the state is read at the same moment.
        c.block()(s);
        monitorOnlyAtAnswer = virDisplay::extendedScreenIsMonitorOnly();
      },
      nullptr, virDisplay::News::toldByCaller);
  // No alert is up to be dismissed, so the poll is not held back and the first 100 ms are enough
  // for the answer.
  EXPECT_EQ(fake->createCount(), 1);
  EXPECT_TRUE(ui->alerts.empty()) << "no created alert";
  clock.advance(100ms);
  ASSERT_EQ(c.count, 1) << "answered without waiting for an alert";
  EXPECT_EQ(monitorOnlyAtAnswer, std::optional<bool>(true));
  EXPECT_TRUE(ui->alerts.empty()) << "no monitor-only alert either";
  EXPECT_TRUE(engine.monitorOnlyNoticeGiven());
  // With two screens up already, the answer comes at once, again without an alert.
  Calls again;
  engine.createXXWithSize(1920, 1080, again.block(), nullptr, virDisplay::News::toldByCaller);
  EXPECT_EQ(again.count, 1);
  EXPECT_TRUE(ui->alerts.empty());
  engine.deleteDisplayWithBlock(nullptr);

  // From here on nothing can be made. The caller knows only what to say about success, so the
  // engine must show the failure itself and also call the failure handler.
  fake->setCreateFails(true);
  int failed = 0;
  Calls none;
  engine.createXXWithSize(1920, 1080, none.block(), [&] { ++failed; }, virDisplay::News::toldByCaller);
  EXPECT_EQ(failed, 1);
  EXPECT_EQ(ui->alerts, std::vector<std::string>{"The extended screen could not be created."});
}

TEST_F(EngineTest, TheAnyOutputSettingReachesTheBackend) {
  for (bool any : {false, true}) {
    scratch.prefs().setBool("virtualDisplayOnAnyOutput", any);
    DummyManager::rebuildDummyDefinitionTable();
    // Connected on construction, so there is a virtual display whose config can be read. It goes
    // at the end of the round, and the next one starts with the other value.
    Dummy dummy(DummyManager::dummyDefinitions().at(10), 1, true);
    ASSERT_TRUE(dummy.virtualDisplay());
    EXPECT_EQ(dummy.virtualDisplay()->config().anyDisconnectedOutput, any);
  }
}

TEST_F(EngineTest, ADisplayOnASpareOutputNeedsNoNotice) {
  // With a spare output the fake makes a display of the other kind, one the pointer can enter, so
  // there is nothing to warn about.
  fake->setSpareOutputs(1);
  auto& engine = virDisplay::sharedInstance();
  Calls c;
  engine.createXXWithSize(1920, 1080, c.block());
  ASSERT_EQ(ui->alerts.size(), 1u);
  // The created alert still comes, but its text must not say that something cannot be done.
  EXPECT_EQ(ui->infos[0].find("cannot"), std::string::npos) << ui->infos[0];
  ui->dismiss();
  clock.advance(100ms);
  ASSERT_EQ(c.count, 1);
  EXPECT_EQ(ui->alerts.size(), 1u);
  EXPECT_FALSE(engine.monitorOnlyNoticeGiven());
  EXPECT_EQ(DummyManager::dummyByNumber(1)->displayKind(), x11::DisplayKind::virtualOutput);
  // The registry tells the kinds apart.
  engine.displayReconfigurationWithDispatchedReconfigureID(0, true);
  // The forced pass above fills the registry without the usual wait of 250 ms. The display of our
  // own is listed after the real screen.
  ASSERT_EQ(DisplayManager::displays().size(), 2u);
  EXPECT_EQ(DisplayManager::displays().at(1)->kind, x11::DisplayKind::physical);
  EXPECT_EQ(DisplayManager::displays().at(2)->kind, x11::DisplayKind::virtualOutput);
}

TEST_F(EngineTest, RecordedCountWithNothingRestoredCreatesOne) {
  // The count says two, but no position has a definition, so nothing is loaded. The request must
  // go by the loaded list; trusting the count, it would wait for a display that does not exist.
  scratch.prefs().setInteger("numOfDummyDisplays", 2);  // positions without keys
  auto& engine = virDisplay::sharedInstance();
  Calls c;
  engine.createXXWithSize(1920, 1080, c.block());
  EXPECT_EQ(fake->createCount(), 1);
  ui->dismiss();
  clock.advance(100ms);
  EXPECT_EQ(c.count, 1);
}

TEST_F(EngineTest, PollGivesUpAfterTenSeconds) {
  // The create itself succeeds here. Only the list never grows to two screens, so the request can
  // end in no other way than by the time limit.
  fake->setHideNewDisplays(true);  // the display never shows up
  auto& engine = virDisplay::sharedInstance();
  Calls c;
  int failed = 0;
  engine.createXXWithSize(1920, 1080, c.block(), [&] { ++failed; });
  // Dismissed before any time has passed, so the poll starts right away: still pending after 9.8
  // s, over after 10.1 s.
  ui->dismiss();
  clock.advance(9800ms);
  EXPECT_TRUE(engine.isCreatePending());
  EXPECT_EQ(ui->alerts.size(), 1u);
  clock.advance(300ms);
  EXPECT_FALSE(engine.isCreatePending());
  ASSERT_EQ(ui->alerts.size(), 2u);
  EXPECT_EQ(ui->alerts[1], "The extended screen could not be created.");
  EXPECT_EQ(failed, 1) << "the caller is told the request is over";
  // The display turns up after the request was given up. The block must stay silent, since the
  // caller has already been told of the failure.
  fake->setHideNewDisplays(false);
  clock.advance(5s);
  EXPECT_EQ(c.count, 0) << "never called with fewer than two screens, nor late";
  EXPECT_EQ(failed, 1);
}

TEST_F(EngineTest, CreateFailureEndsRequestWithAlert) {
  fake->setCreateFails(true);  // a session without a usable window server
  auto& engine = virDisplay::sharedInstance();
  Calls c;
  int failed = 0;
  engine.createXXWithSize(1920, 1080, c.block(), [&] { ++failed; });
  // The create fails inside the call, so the request is over on return: no poll is started, and
  // the failure handler has run once.
  EXPECT_FALSE(engine.isCreatePending());
  EXPECT_EQ(failed, 1);
  ASSERT_EQ(ui->alerts.size(), 1u);
  EXPECT_EQ(ui->alerts[0], "The extended screen could not be created.");
  EXPECT_TRUE(log.contains("There seems to be a problem with the created dummy."));
  scratch.prefs().reload();
  // The display stays recorded, though not connected, so the next request can try the same one
  // again.
  EXPECT_EQ(scratch.prefs().integerForKey("numOfDummyDisplays"), 1);
  EXPECT_FALSE(scratch.prefs().boolForKey("isConnected1"));
  ui->dismiss();
  // Longer than the poll would last, to show that none is left running to answer or to alert a
  // second time.
  clock.advance(15s);
  EXPECT_EQ(c.count, 0);

  // The next request tries the recorded display again, and fails the same way.
  Calls again;
  // Given without a failure handler, which is allowed; the alert is then the only sign that the
  // request failed.
  engine.createXXWithSize(1920, 1080, again.block());
  EXPECT_EQ(ui->alerts.size(), 2u);
  EXPECT_FALSE(engine.isCreatePending());
}

// The failure alert says why, in the window server's terms and what would help; without a
// reason it says that no display could be added.
TEST_F(EngineTest, CreateFailureAlertGivesTheReason) {
  const struct {
    const char* what;
    // Holds the reason, the size asked for and the size of the framebuffer. Without a value the
    // fake just fails and gives no reason.
    std::optional<x11::VirtualDisplayFailure> failure;
    std::vector<std::string> says;
  } cases[] = {
      {"no mode fits the framebuffer",
       x11::VirtualDisplayFailure{x11::VirtualDisplayFailure::Reason::noModeFits, 1920, 1080, 3840, 1080},
       {"1920x1080", "3840x1080", "-screen 0 3840x1080x24", "dummy"}},
      {"the server refused to grow",
       x11::VirtualDisplayFailure{x11::VirtualDisplayFailure::Reason::framebufferRefused, 4096, 4096, 3840, 1080},
       {"3840x1080", "4096x4096"}},
      {"no reason", std::nullopt, {"No virtual display could be added"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.failure) {
      fake->setCreateFailure(*c.failure);
    } else {
      fake->setCreateFails(true);
    }
    auto& engine = virDisplay::sharedInstance();
    Calls calls;
    engine.createXXWithSize(1920, 1080, calls.block());
    ASSERT_FALSE(ui->alerts.empty());
    // The title is the same in all cases; only the longer text below depends on the reason.
    EXPECT_EQ(ui->alerts.back(), "The extended screen could not be created.");
    const std::string info = ui->infos.back();
    for (const auto& part : c.says) EXPECT_NE(info.find(part), std::string::npos) << part << " not in: " << info;
    // A brace left in the text would mean that a placeholder was not replaced by its value.
    EXPECT_EQ(info.find('{'), std::string::npos) << "every value filled in: " << info;
    // The log has the reason on one line, its line ends escaped.
    EXPECT_TRUE(log.contains(pivra::log::sanitize("The extended screen request failed: " + info)));
    ui->dismiss();
    // The next case needs a fresh engine and a fake without the failure set above. The engine is
    // reset and the queue drained before the fake is exchanged, so no work is left that would
    // reach the new one. The recorded alerts stay, hence back() above.
    virDisplay::resetForTesting();
    test::drainMainQueue();
    fake = std::make_shared<FakeDisplayBackend>();
    x11::DisplayBackend::setShared(fake);
  }
}

TEST_F(EngineTest, BlockMayStartTheNextRequest) {
  auto& engine = virDisplay::sharedInstance();
  Calls del;
  int created = 0;
  // The answer starts a delete from inside the block. The create must therefore be closed before
  // its block is called, or the delete would find it still pending and the answer could come
  // twice.
  engine.createXXWithSize(1920, 1080, [&](const ScreenList& s) {
    ++created;
    engine.deleteDisplayWithBlock(del.block());
  });
  ui->dismiss();
  clock.advance(100ms);
  EXPECT_EQ(created, 1);
  EXPECT_EQ(del.count, 1);
  // The nested delete is answered with one screen, so it has already taken down the display that
  // was only just created.
  ASSERT_EQ(del.last.size(), 1u);
  clock.advance(2s);
  EXPECT_EQ(created, 1);
  EXPECT_EQ(listed(), 1u);
}

}  // namespace
