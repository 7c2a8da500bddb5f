// Nothing a cast changes outlives it, checked on the real pivracast under a window manager
// (openbox) on an X server of the test's own whose framebuffer can grow (3840 wide, the screen
// 1920), with a PulseAudio of the test's own (the null sinks "builtin_speakers" and
// "PivraAudio") and the scripted receiver:
//   - the casting screen's mute of the computer's sound is undone on every end of the cast
//     (the end button, the receiver's end, the receiver closing the session, the session given
//     up, a quit), on the device it muted;
//   - after a crash during an extended-screen cast (the sound on the receiver) the next start
//     leaves no virtual monitor on the server, opens its window on the real screen, puts the
//     sound back on the built-in output, and its desktop cast makes no virtual display;
//   - after a quit during an extended-screen cast the next desktop cast makes none either;
//   - the window opens on the real screen whatever monitor the server lists first.
// Screenshots go to the build's artifacts.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <QDir>
#include <QImage>

#include <filesystem>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "home/pivracast_app.h"
#include "platform/defaults/defaults.h"
#include "support/receiver/ReceiverPeer.h"
#include "support/receiver/SessionScript.h"
#include "support/receiver/ext/FramedChannelHandler.h"

namespace pivra::test {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using receiver::Answer;
using receiver::Channel;
using receiver::FramedChannelHandler;
using receiver::ReceiverPeer;

// The receiver's SSRC (1122334455), which opens each of its state packets.
const receiver::Bytes kSsrc{0x42, 0xE5, 0x76, 0xF7};
constexpr uint8_t kStatusClosed = 0, kStatusEnd = 1, kStatusCast = 2;
constexpr int kWidth = PivracastApp::kWidth, kHeight = PivracastApp::kHeight;
// Window points: the address field; one of its points the connected screen covers; the
// extended-screen tile.
constexpr int kFieldX = 240, kFieldY = 123, kFieldBlankY = 110;
constexpr int kExtendedTileX = kWidth / 2, kExtendedTileY = 185;
constexpr int kScreenWidth = 1920;
constexpr const char* kBuiltIn = "builtin_speakers";
constexpr const char* kPivraAudio = "PivraAudio";

// What a command prints (its stdout), with the environment given.
std::string output(std::vector<std::string> argv, std::vector<std::string> env = {}) {
  ChildProcess p(std::move(argv), std::move(env));
  std::string out;
  while (auto line = p.readLine(10s)) out += *line + "\n";
  p.stop();
  return out;
}
int status(std::vector<std::string> argv) {
  ChildProcess p(std::move(argv));
  while (p.readLine(10s)) {
  }
  return p.stop();
}

// A PulseAudio daemon of the test's own, with the virtual device and a built-in stand-in.
class Pulse {
 public:
  Pulse() {
    dir_ = fs::temp_directory_path() / ("pivra-leftovers-pulse-" + std::to_string(::getpid()));
    fs::create_directories(dir_ / "run");
    fs::permissions(dir_ / "run", fs::perms::owner_all);
    address_ = "unix:" + (dir_ / "native").string();
    daemon_ = std::make_unique<ChildProcess>(
        std::vector<std::string>{
            "pulseaudio", "--daemonize=no", "--exit-idle-time=-1", "--disallow-exit", "-n", "--use-pid-file=no",
            "--log-target=file:" + (dir_ / "pulse.log").string(),
            "--load=module-native-protocol-unix auth-anonymous=1 socket=" + (dir_ / "native").string(),
            "--load=module-null-sink sink_name=builtin_speakers sink_properties='device.description=Built-in "
            "device.bus=pci device.form_factor=internal'",
            "--load=module-null-sink sink_name=PivraAudio sink_properties=device.description=PivraAudio"},
        std::vector<std::string>{"XDG_RUNTIME_DIR=" + (dir_ / "run").string(), "HOME=" + dir_.string(),
                                 "XDG_CONFIG_HOME=" + (dir_ / "config").string()});
    ready_ = waitFor([&] { return fs::exists(dir_ / "native"); }, 30s) &&
             waitFor([&] { return pactl({"get-default-sink"}).find_first_not_of(" \n") != std::string::npos; }, 30s);
  }
  ~Pulse() {
    daemon_.reset();
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  bool ready() const { return ready_; }
  const std::string& address() const { return address_; }
  std::string pactl(std::vector<std::string> args) const {
    args.insert(args.begin(), "pactl");
    return output(std::move(args), {"PULSE_SERVER=" + address_});
  }
  std::string defaultSink() const {
    std::string s = pactl({"get-default-sink"});
    while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
    return s;
  }
  bool muted(const std::string& sink) const { return pactl({"get-sink-mute", sink}).find("Mute: yes") != std::string::npos; }

 private:
  fs::path dir_;
  std::string address_;
  std::unique_ptr<ChildProcess> daemon_;
  bool ready_ = false;
};

class CastLeftovers : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::getenv("DISPLAY") || !*std::getenv("DISPLAY")) GTEST_SKIP() << "no DISPLAY";
    if (!x.connected()) GTEST_SKIP() << "no X server";
    // One 1920x1080 screen on a framebuffer that may grow to 3840 (as the recipe for Xvfb).
    if (output({"xrandr"}).find("1920x1080") == std::string::npos) {
      status({"xrandr", "--newmode", "1920x1080", "148.50", "1920", "2008", "2052", "2200", "1080", "1084", "1089",
              "1125", "+hsync", "+vsync"});
      status({"xrandr", "--addmode", "screen", "1920x1080"});
    }
    ASSERT_EQ(status({"xrandr", "--output", "screen", "--mode", "1920x1080"}), 0);
    ASSERT_EQ(status({"xrandr", "--fb", "1920x1080"}), 0);
    ASSERT_TRUE(ourMonitors().empty());
    ASSERT_EQ(framebufferWidth(), kScreenWidth);
    if (!fs::exists("/usr/bin/pulseaudio")) {
      GTEST_SKIP() << "no PulseAudio";
    }
    pulseDaemon = std::make_unique<Pulse>();
    ASSERT_TRUE(pulse().ready()) << "PulseAudio did not start";
  }
  void TearDown() override {
    if (app && app->running()) {
      EXPECT_EQ(app->stop(), 0);
    }
    app.reset();
    std::error_code ec;
    fs::remove_all(folder, ec);
  }

  // ---- the program ------------------------------------------------------------------------------
  // Started with the settings and logs of `folder` (kept across starts) and a receiver of its
  // own; the first start's settings: the version check asks a closed port, the receiver's
  // invitations (a desktop cast) are accepted at once, the extended screen's notice was seen.
  void start() {
    peer = std::make_unique<ReceiverPeer>();
    rtcpPeer = FramedChannelHandler::rtcp(false);
    peer->setChannelHandler(Channel::Rtcp, rtcpPeer);
    PivracastAppOptions o;
    o.folder = folder;
    o.env = {"PULSE_SERVER=" + pulse().address()};
    o.permissionWindow = false;  // the sound server is there: no permission is missing
    if (!fs::exists(folder / "config" / "pivracast" / "defaults.json"))
      o.settings = [](const fs::path& file) {
        defaults::Defaults settings(file);
        settings.setString("updateServiceURL", "https://127.0.0.1:9");
        settings.setString("castInviteMode", "1");
        settings.setBool("CastWarning", true);
        settings.synchronize();
      };
    app = std::make_unique<PivracastApp>(x, std::move(o));
    ASSERT_TRUE(app->started()) << "no home window";
    home = app->mainWindow().id;
    ASSERT_TRUE(waitFor([&] { return x.shownNormally(home) && x.activeWindow() == home; }))
        << "the home window is not in front at the start";
  }
  void connect() {
    ASSERT_TRUE(waitFor([&] { return near(app->pixel(kFieldX, kFieldBlankY), 255, 255, 255, 2); }));
    app->clickAt(kFieldX, kFieldY);
    x.type(peer->address());
    x.pressReturn();
    ASSERT_TRUE(peer->waitForRequests("OPTIONS", 1, 10s));
    ASSERT_TRUE(waitFor([&] { return near(app->pixel(kFieldX, kFieldBlankY), 241, 243, 245, 2); })) << "no connected screen";
    ASSERT_TRUE(waitFor([&] { return !rtcpPeer->frames(1).empty(); })) << "the RTCP channel never spoke";
  }
  // The receiver's state packet (asking for an echo, so it is never taken for one of ours);
  // `soundOnReceiver`: where it wants the sound.
  bool pushStatus(uint8_t state, bool soundOnReceiver = false) {
    return peer->push(Channel::Rtcp, receiver::Bytes{kSsrc[0], kSsrc[1], kSsrc[2], kSsrc[3], 1, state, 0, 0,
                                                     uint8_t(soundOnReceiver ? 1 : 0), 0, 0, 0, 0, 0});
  }
  // The receiver starts a desktop cast (accepted at once with "castInviteMode" "1").
  void desktopCastStartedByTheReceiver() {
    ASSERT_TRUE(pushStatus(kStatusCast));
    ASSERT_TRUE(peer->waitForRequests("PLAY", 1, 20s)) << "no cast";
    ASSERT_TRUE(waitFor([&] { return x.minimised(home); })) << "the cast's start leaves the window up";
  }
  // The user casts the extended screen: the engine's alert about the new display is answered.
  void extendedCastStartedByTheUser() {
    peer->updateState([](auto& s) { s.moderatorControl = false; });
    app->clickAt(kExtendedTileX, kExtendedTileY);
    std::optional<TopWindow> alert;
    ASSERT_TRUE(waitFor([&] { return (alert = app->otherWindow()).has_value(); }, 30s)) << "no alert about the display";
    x.closeWindow(alert->id);
    ASSERT_TRUE(peer->waitForRequests("PLAY", 1, 20s)) << "no cast";
    ASSERT_TRUE(waitFor([&] { return x.minimised(home); })) << "the cast's start leaves the window up";
    ASSERT_FALSE(ourMonitors().empty()) << "no virtual monitor for the extended screen";
  }
  // The window brought back from the task bar, as a user does to reach the casting screen.
  void bringTheWindowBack() {
    x.activate(home);
    ASSERT_TRUE(waitFor([&] { return x.shownNormally(home) && x.activeWindow() == home; }))
        << x.describeWmState(home);
  }
  // The casting screen's row of white controls: each control's left and right end, at the row's
  // top (above the icons and texts). The sound control comes first, the end button last.
  struct Row {
    int y = -1;
    std::vector<std::pair<int, int>> controls;
  };
  Row controlRow() {
    const QImage shot = app->grab();
    Row row;
    if (shot.isNull()) return row;
    for (int py = kHeight / 2; py < kHeight - 20 && row.controls.empty(); ++py) {
      int start = -1;
      for (int px = 0; px <= shot.width(); ++px) {
        const bool white = px < shot.width() && near(shot.pixelColor(px, py + 3), 255, 255, 255, 1);
        if (white && start < 0) start = px;
        if (!white && start >= 0) {
          if (px - start >= 40) row.controls.emplace_back(start, px - 1);
          start = -1;
        }
      }
      if (row.controls.size() >= 5) row.y = py;
      else row.controls.clear();
    }
    return row;
  }
  void clickMute() {
    Row row;
    ASSERT_TRUE(waitFor([&] { return (row = controlRow()).y >= 0; })) << "no casting screen in the window";
    // The speaker icon: 10 in from the sound control's left, 24 across, in the row's middle.
    app->clickAt(row.controls.front().first + 22, row.y + 22);
  }
  void clickEnd() {
    Row row;
    ASSERT_TRUE(waitFor([&] { return (row = controlRow()).y >= 0; })) << "no casting screen in the window";
    app->clickAt((row.controls.back().first + row.controls.back().second) / 2, row.y + 22);
  }

  enum class End { button, receiver, receiverCloses, givenUp, quit };
  void endTheCast(End how) {
    switch (how) {
      case End::button:
        clickEnd();
        break;
      case End::receiver:
        ASSERT_TRUE(pushStatus(kStatusEnd));
        break;
      case End::receiverCloses:
        ASSERT_TRUE(pushStatus(kStatusClosed));
        break;
      case End::givenUp:
        // The receiver is gone: no heartbeat answered, no connection taken, until the session
        // channel gives up (six attempts, one every 5 s).
        peer->answerAlways("ACTIVE", Answer::silence());
        peer->stopListening(Channel::Session);
        peer->drop(Channel::Session);
        break;
      case End::quit:
        EXPECT_EQ(app->stop(), 0);
        break;
    }
  }

  // ---- the X server -----------------------------------------------------------------------------
  // The monitors a run of the program made ("PivraCast-<pid>-<n>").
  std::vector<std::string> ourMonitors() {
    std::vector<std::string> out;
    const std::string list = output({"xrandr", "--listmonitors"});
    static const std::regex name("PivraCast-[0-9]+-[0-9]+");
    for (auto it = std::sregex_iterator(list.begin(), list.end(), name); it != std::sregex_iterator(); ++it)
      out.push_back(it->str());
    return out;
  }
  int framebufferWidth() {
    std::smatch m;
    const std::string s = output({"xrandr"});
    return std::regex_search(s, m, std::regex("current ([0-9]+) x")) ? std::stoi(m[1]) : -1;
  }
  // The home window lies wholly on the real screen (0 to 1920).
  bool onTheRealScreen() {
    auto w = x.find(app->pid(), [&](const TopWindow& t) { return t.id == home; });
    return w && w->x >= 0 && w->x + w->width <= kScreenWidth;
  }
  std::string where() {
    auto w = x.find(app->pid(), [&](const TopWindow& t) { return t.id == home; });
    return w ? "the window at " + std::to_string(w->x) + "," + std::to_string(w->y) : std::string("no window");
  }
  void screenshot(const char* name) {
    QDir().mkpath(ARTIFACT_DIR);
    EXPECT_TRUE(x.grabScreen().save(QString("%1/%2.png").arg(ARTIFACT_DIR, name)));
  }
  defaults::Defaults settings() { return defaults::Defaults(folder / "config" / "pivracast" / "defaults.json"); }
  // Kills the program as a crash or the out-of-memory killer does.
  void crash() {
    ASSERT_EQ(::kill(app->pid(), SIGKILL), 0);
    EXPECT_EQ(app->stop(), -SIGKILL);
    app.reset();
  }
  // Whether the run logged making a virtual display of its own (its name holds its pid).
  bool madeAVirtualDisplay(int pid) {
    return app->log().find("Added the virtual display PivraCast-" + std::to_string(pid) + "-") != std::string::npos;
  }
  // Watches a running desktop cast for a while: no virtual display comes up.
  void noVirtualDisplayDuringTheCast() {
    for (int i = 0; i < 20; ++i) {
      ASSERT_TRUE(ourMonitors().empty()) << "a desktop cast put a virtual display on the server";
      std::this_thread::sleep_for(100ms);
    }
    EXPECT_EQ(framebufferWidth(), kScreenWidth);
    EXPECT_FALSE(app->otherWindow().has_value()) << "an alert about a virtual display";
  }

  X11Driver x;
  std::unique_ptr<Pulse> pulseDaemon;
  Pulse& pulse() { return *pulseDaemon; }
  fs::path folder = fs::temp_directory_path() / ("pivra-leftovers-" + std::to_string(::getpid()));
  std::unique_ptr<ReceiverPeer> peer;
  std::shared_ptr<FramedChannelHandler> rtcpPeer;
  std::unique_ptr<PivracastApp> app;
  xcb_window_t home = 0;
};

// The speaker icon mutes the built-in output (the sound plays on the computer); whichever way
// the cast ends, the output is not muted afterwards.
TEST_F(CastLeftovers, TheCastingScreensMuteIsUndoneOnEveryEnd) {
  struct EndPath {
    const char* name;
    End end;
    std::chrono::seconds within;
  };
  const EndPath paths[] = {
      {"the end button", End::button, 20s},
      {"the receiver's end", End::receiver, 20s},
      {"the receiver closes the session", End::receiverCloses, 20s},
      {"the session given up", End::givenUp, 120s},
      {"a quit", End::quit, 20s},
  };
  for (const EndPath& path : paths) {
    SCOPED_TRACE(path.name);
    pulse().pactl({"set-sink-mute", kBuiltIn, "0"});
    pulse().pactl({"set-default-sink", kBuiltIn});
    start();
    connect();
    desktopCastStartedByTheReceiver();
    bringTheWindowBack();
    ASSERT_EQ(pulse().defaultSink(), kBuiltIn) << "the sound plays on the computer";
    clickMute();
    ASSERT_TRUE(waitFor([&] { return pulse().muted(kBuiltIn); })) << "the speaker icon did not mute the output";
    if (std::string(path.name) == "the end button") screenshot("leftovers_cast_muted");

    endTheCast(path.end);
    EXPECT_TRUE(waitFor([&] { return !pulse().muted(kBuiltIn); }, path.within)) << "the output stays muted";
    EXPECT_EQ(pulse().defaultSink(), kBuiltIn);
    if (app && app->running()) {
      EXPECT_TRUE(waitFor([&] { return !x.minimised(home); }, path.within)) << "the cast did not end";
      EXPECT_EQ(app->stop(), 0);
    }
    app.reset();
    std::error_code ec;
    fs::remove_all(folder, ec);
  }
}

TEST_F(CastLeftovers, AfterACrashDuringAnExtendedCastTheNextStartLeavesNothingOfIt) {
  start();
  connect();
  extendedCastStartedByTheUser();
  // The receiver asks for the sound: it plays there.
  ASSERT_TRUE(pushStatus(kStatusCast, true));
  ASSERT_TRUE(waitFor([&] { return pulse().defaultSink() == kPivraAudio; })) << "the sound did not go to the receiver";
  screenshot("leftovers_extended_cast_before_the_crash");

  crash();
  // What the crash leaves: the monitor on a framebuffer grown for it, the display recorded as
  // connected, the sound on the virtual device.
  ASSERT_FALSE(ourMonitors().empty());
  EXPECT_EQ(framebufferWidth(), 2 * kScreenWidth);
  EXPECT_EQ(settings().integerForKey("numOfDummyDisplays"), 1);
  EXPECT_TRUE(settings().boolForKey("isConnected1"));
  EXPECT_EQ(pulse().defaultSink(), kPivraAudio);

  start();
  EXPECT_TRUE(ourMonitors().empty()) << "the crashed run's monitor is still there";
  EXPECT_EQ(framebufferWidth(), kScreenWidth);
  EXPECT_TRUE(onTheRealScreen()) << where();
  EXPECT_TRUE(waitFor([&] { return pulse().defaultSink() == kBuiltIn; })) << "the sound stays on the receiver's device";
  screenshot("leftovers_started_after_the_crash");

  connect();
  desktopCastStartedByTheReceiver();
  noVirtualDisplayDuringTheCast();
  screenshot("leftovers_desktop_cast_after_the_crash");
  ASSERT_TRUE(pushStatus(kStatusEnd));
  ASSERT_TRUE(waitFor([&] { return !x.minimised(home); })) << "the cast did not end";
  EXPECT_TRUE(ourMonitors().empty());
  const int pid = app->pid();
  EXPECT_EQ(app->stop(), 0);
  EXPECT_FALSE(madeAVirtualDisplay(pid));
}

TEST_F(CastLeftovers, AfterAQuitDuringAnExtendedCastTheNextDesktopCastMakesNoVirtualDisplay) {
  start();
  connect();
  extendedCastStartedByTheUser();
  EXPECT_EQ(app->stop(), 0);
  app.reset();
  EXPECT_TRUE(ourMonitors().empty()) << "a quit takes the virtual display along";
  EXPECT_EQ(framebufferWidth(), kScreenWidth);
  // Still recorded, for an extended screen of the next run.
  EXPECT_EQ(settings().integerForKey("numOfDummyDisplays"), 1);

  start();
  connect();
  desktopCastStartedByTheReceiver();
  noVirtualDisplayDuringTheCast();
  ASSERT_TRUE(pushStatus(kStatusEnd));
  ASSERT_TRUE(waitFor([&] { return !x.minimised(home); })) << "the cast did not end";
  const int pid = app->pid();
  EXPECT_EQ(app->stop(), 0);
  EXPECT_FALSE(madeAVirtualDisplay(pid));
}

// A monitor of the program's kind that the server lists first (no output is primary): one a
// run that is gone left is removed before the window is placed; one that a live run holds stays,
// and the window still opens on the real screen.
TEST_F(CastLeftovers, TheWindowOpensOnTheRealScreenWhateverTheServerListsFirst) {
  ChildProcess gone({"true"});
  gone.stop();
  struct Case {
    const char* owner;
    int pid;
    bool removed;
  };
  for (const Case& c : {Case{"a run that is gone", gone.pid(), true}, Case{"a run that still runs", int(::getpid()), false}}) {
    SCOPED_TRACE(c.owner);
    const std::string monitor = "PivraCast-" + std::to_string(c.pid) + "-1";
    ASSERT_EQ(status({"xrandr", "--fb", "3840x1080"}), 0);
    ASSERT_EQ(status({"xrandr", "--setmonitor", monitor, "1920/508x1080/286+1920+0", "none"}), 0);
    ASSERT_NE(output({"xrandr", "--listmonitors"}).find("0: " + monitor), std::string::npos) << "not listed first";

    start();
    EXPECT_TRUE(onTheRealScreen()) << where();
    EXPECT_EQ(ourMonitors().empty(), c.removed);
    EXPECT_EQ(framebufferWidth(), c.removed ? kScreenWidth : 2 * kScreenWidth);
    screenshot(c.removed ? "leftovers_window_after_a_gone_runs_monitor" : "leftovers_window_beside_a_live_runs_monitor");
    EXPECT_EQ(app->stop(), 0);
    app.reset();
    status({"xrandr", "--delmonitor", monitor});
    status({"xrandr", "--fb", "1920x1080"});
    std::error_code ec;
    fs::remove_all(folder, ec);
  }
}

}  // namespace
}  // namespace pivra::test
