// The application delegate: the kept window, the home window controller, and the program
// starting with its stand-in home window.
#include <gtest/gtest.h>

#include <QMainWindow>

#include <algorithm>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include "frame/AppDelegate.h"
#include "pivra_version.h"
#include "support/capture_sink.h"
#include "support/child_process.h"
#include "support/test_main_loop.h"

using namespace pivra;
using namespace pivra::frame;
using namespace std::chrono_literals;

namespace {

struct CountingController : WindowController {
  explicit CountingController(int& made) { ++made; }
  QWidget* window() override {
    if (!w) w = std::make_unique<QWidget>();
    return w.get();
  }
  std::unique_ptr<QWidget> w;
};

class AppDelegateTest : public ::testing::Test {
 protected:
  void TearDown() override {
    AppDelegate::setRootViewControllerFactory(nullptr);
    delegate().resetRootViewControllerForTesting();
    delegate().setShowWindow(nullptr);
  }
  static AppDelegate& delegate() { return AppDelegate::shareAppDelegate(); }
};

TEST_F(AppDelegateTest, OneDelegateForTheProcess) { EXPECT_EQ(&AppDelegate::shareAppDelegate(), &delegate()); }

TEST_F(AppDelegateTest, HomeWindowControllerIsMadeOnFirstReadAndKept) {
  int made = 0;
  AppDelegate::setRootViewControllerFactory([&] { return std::make_unique<CountingController>(made); });
  EXPECT_EQ(made, 0);
  WindowController* first = delegate().rootViewController();
  WindowController* second = delegate().rootViewController();
  EXPECT_EQ(first, second);
  EXPECT_EQ(made, 1);
  EXPECT_EQ(first->window(), second->window());
}

TEST_F(AppDelegateTest, WithoutAHomeWindowAPlainWhiteMainWindowStandsIn) {
  QWidget* w = delegate().rootViewController()->window();
  auto* main = qobject_cast<QMainWindow*>(w);
  ASSERT_NE(main, nullptr);
  ASSERT_NE(main->centralWidget(), nullptr);
  EXPECT_EQ(main->centralWidget()->palette().color(QPalette::Window), QColor(Qt::white));
  EXPECT_EQ(delegate().rootViewController()->window(), w);
}

TEST_F(AppDelegateTest, TheKeptWindowIsHeldWeakly) {
  test::CaptureSink sink;
  auto window = std::make_unique<QWidget>();
  delegate().setShowWindow(window.get());
  EXPECT_EQ(delegate().showWindow(), window.get());
  EXPECT_EQ(delegate().showWindowContentView(), window.get());
  window.reset();
  EXPECT_EQ(delegate().showWindow(), nullptr);
  EXPECT_EQ(delegate().showWindowContentView(), nullptr);
  EXPECT_FALSE(delegate().bringShowWindowToFront());
  EXPECT_TRUE(sink.contains("no kept window"));
}

TEST_F(AppDelegateTest, BringingToFrontActsOnTheWindowKeptAtThatMoment) {
  QWidget main, reverse;
  auto* inner = new QWidget(&reverse);
  delegate().setShowWindow(&main);
  // A view inside a window keeps its window.
  delegate().setShowWindow(inner);
  EXPECT_EQ(delegate().showWindow(), &reverse);
  EXPECT_TRUE(delegate().bringShowWindowToFront());
  EXPECT_TRUE(reverse.isVisible());
  EXPECT_FALSE(main.isVisible());
  delegate().setShowWindow(&main);
  EXPECT_TRUE(delegate().bringShowWindowToFront());
  EXPECT_TRUE(main.isVisible());
}

// A desktop that brings the kept window back to hold its dialog (GNOME's remote-desktop
// question during a cast): the answer puts it back where it was, unless the program itself
// showed it meanwhile; a window that was up stays up.
TEST_F(AppDelegateTest, TheSystemDialogsAnswerPutsTheWindowBackWhereItWas) {
  QWidget w;
  delegate().setShowWindow(&w);
  auto broughtBack = [&] {
    w.setWindowState(w.windowState() & ~Qt::WindowMinimized);
    w.show();
  };
  // In the task bar.
  w.showMinimized();
  delegate().systemDialogAsked(true);
  broughtBack();
  ASSERT_FALSE(w.isMinimized());
  delegate().systemDialogAsked(false);
  EXPECT_TRUE(w.isMinimized());
  // Closed.
  w.setWindowState(Qt::WindowNoState);
  w.hide();
  delegate().systemDialogAsked(true);
  broughtBack();
  delegate().systemDialogAsked(false);
  EXPECT_FALSE(w.isVisible());
  // Shown by the program while the dialog was up (the cast ended): it stays.
  w.showMinimized();
  delegate().systemDialogAsked(true);
  EXPECT_TRUE(delegate().bringShowWindowToFront());
  delegate().systemDialogAsked(false);
  EXPECT_TRUE(w.isVisible());
  EXPECT_FALSE(w.isMinimized());
  // Up when asked: it stays up.
  delegate().systemDialogAsked(true);
  delegate().systemDialogAsked(false);
  EXPECT_TRUE(w.isVisible());
  EXPECT_FALSE(w.isMinimized());
}

TEST_F(AppDelegateTest, ActivityTokenIsKept) {
  auto token = std::make_shared<int>(7);
  delegate().setActivity(token);
  EXPECT_EQ(delegate().activity(), token);
  delegate().setActivity(nullptr);
}

TEST(Program, StartsWithItsWindowAndWritesItsLog) {
  auto dir = std::filesystem::temp_directory_path() / ("pivra-frame-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir / "state");
  std::filesystem::create_directories(dir / "config");
  // A runtime folder of its own: with the run's, it would hand over to another test's program.
  std::filesystem::create_directories(dir / "run");
  std::filesystem::permissions(dir / "run", std::filesystem::perms::owner_all);
  // No sound server: quitting resets the sound routing, which must not touch the test run's.
  test::ChildProcess app({PIVRACAST_BINARY}, {"QT_QPA_PLATFORM=offscreen", "XDG_STATE_HOME=" + (dir / "state").string(),
                                              "XDG_CONFIG_HOME=" + (dir / "config").string(),
                                              "XDG_RUNTIME_DIR=" + (dir / "run").string(),
                                              "PULSE_SERVER=unix:/nonexistent/pivra-pulse"});
  // Running means the event loop is up: the log folder appears at set-up, before it. The
  // sanitized program has taken 20 s to get there on an overloaded machine.
  bool logged = test::runUntil([&] { return std::filesystem::exists(dir / "state" / "pivracast"); }, 30s);
  EXPECT_TRUE(logged);
  EXPECT_TRUE(app.running());
  // SIGTERM quits like any quit: the termination runs and the exit is clean (a third of a
  // second here; on a loaded 2-core machine the sanitized build's quit has taken seconds).
  EXPECT_EQ(app.stop(10s), 0);
  std::filesystem::remove_all(dir);
}

// --help and --version print and end at once, before anything of the program starts: nothing
// is written to its folders, and no instance is claimed or handed over to.
TEST(Program, HelpAndVersionPrintAndEndWithoutStarting) {
  struct Case {
    const char* arg;
    std::vector<std::string> lines;  // lines the output must have
  };
  const Case cases[] = {
      {"--version", {"pivracast " PIVRA_VERSION_TEXT}},
      {"--help", {"Usage: pivracast [--help] [--version] [Qt's options]", "  --version  print the version and exit"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.arg);
    auto dir = std::filesystem::temp_directory_path() / ("pivra-frame-opt-" + std::to_string(::getpid()));
    for (const char* sub : {"state", "config", "run"}) std::filesystem::create_directories(dir / sub);
    std::filesystem::permissions(dir / "run", std::filesystem::perms::owner_all);
    test::ChildProcess app({PIVRACAST_BINARY, c.arg},
                           {"QT_QPA_PLATFORM=offscreen", "XDG_STATE_HOME=" + (dir / "state").string(),
                            "XDG_CONFIG_HOME=" + (dir / "config").string(), "XDG_RUNTIME_DIR=" + (dir / "run").string(),
                            "PULSE_SERVER=unix:/nonexistent/pivra-pulse"});
    std::vector<std::string> out;
    // To the end of its output; a started program would keep it open (the sanitized build's
    // start has taken 20 s on an overloaded machine).
    while (auto line = app.readLine(60s)) out.push_back(*line);
    for (const auto& want : c.lines) EXPECT_NE(std::find(out.begin(), out.end(), want), out.end()) << want;
    EXPECT_TRUE(test::runUntil([&] { return !app.running(); }, 30s)) << "the program started";
    EXPECT_EQ(app.stop(10s), 0);
    for (const char* sub : {"state", "config", "run"}) {
      EXPECT_TRUE(std::filesystem::is_empty(dir / sub)) << "it wrote to its " << sub << " folder";
    }
    std::filesystem::remove_all(dir);
  }
}

// An option neither the program's nor Qt's is said to be unknown, on the terminal, and nothing
// starts (exit 2, nothing written); Qt's own options before --version are taken as Qt's.
TEST(Program, AnUnknownOptionIsSaidSoAndNothingStarts) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string line;  // a line the output must have
  };
  const Case cases[] = {
      {{"--bogus"}, 2, "pivracast: unknown option '--bogus'"},
      {{"-platform", "offscreen", "extra"}, 2, "pivracast: unknown option 'extra'"},
      {{"-platform", "offscreen", "-reverse", "--style=Fusion", "--version"}, 0, "pivracast " PIVRA_VERSION_TEXT},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.front());
    auto dir = std::filesystem::temp_directory_path() / ("pivra-frame-bogus-" + std::to_string(::getpid()));
    for (const char* sub : {"state", "config", "run"}) std::filesystem::create_directories(dir / sub);
    std::filesystem::permissions(dir / "run", std::filesystem::perms::owner_all);
    std::vector<std::string> argv{PIVRACAST_BINARY};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    test::ChildProcess app(argv,
                           {"QT_QPA_PLATFORM=offscreen", "XDG_STATE_HOME=" + (dir / "state").string(),
                            "XDG_CONFIG_HOME=" + (dir / "config").string(), "XDG_RUNTIME_DIR=" + (dir / "run").string(),
                            "PULSE_SERVER=unix:/nonexistent/pivra-pulse"},
                           true);
    std::vector<std::string> out;
    while (auto line = app.readLine(60s)) out.push_back(*line);
    EXPECT_NE(std::find(out.begin(), out.end(), c.line), out.end()) << c.line;
    EXPECT_TRUE(test::runUntil([&] { return !app.running(); }, 30s)) << "the program started";
    EXPECT_EQ(app.stop(10s), c.status);
    for (const char* sub : {"state", "config", "run"}) {
      EXPECT_TRUE(std::filesystem::is_empty(dir / sub)) << "it wrote to its " << sub << " folder";
    }
    std::filesystem::remove_all(dir);
  }
}

}  // namespace
