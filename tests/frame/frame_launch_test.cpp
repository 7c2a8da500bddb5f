// Start-up, reopen, status item and termination of the application delegate, with fakes for
// everything beyond the delegate; and the permission checks and window on a fake checker.
#include <gtest/gtest.h>

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QPushButton>
#include <QSystemTrayIcon>

#include <filesystem>
#include <mutex>

#include "Socket/RTSPSocketServeManager/TCPSocketRequest.h"
#include "frame/AppDelegate.h"
#include "frame/PermissionsViewController.h"
#include "frame/PermissionsWindowController.h"
#include "platform/defaults/defaults.h"
#include "platform/permissions/fake_permissions.h"
#include "support/capture_sink.h"
#include "support/test_main_loop.h"
#include "views/Images.h"
#include "views/LocalizedQString.h"

using namespace pivra;
using namespace pivra::frame;
using namespace std::chrono_literals;

namespace {

// What the fakes saw, in order, with the delegate's state at that moment.
struct Journal {
  // Steps are plain strings, so a whole run compares against one expected vector. A step that
  // carries state puts it after a colon: "resetAudio:0" and "resetAudio:1" differ only in how many
  // requests had gone out by then.
  std::vector<std::string> steps;
  void add(std::string s) { steps.push_back(std::move(s)); }
};

// The window is made on the first call to window(), and just that call is journalled. "mainWindow"
// therefore marks the moment the delegate first asks for it, and later reads leave the journal
// alone.
struct JournalController : WindowController {
  explicit JournalController(Journal& j) : journal(j) {}
  QWidget* window() override {
    if (!w) {
      journal.add("mainWindow");
      w = std::make_unique<QWidget>();
    }
    return w.get();
  }
  // Refers to the fixture's journal, so this controller must be gone before the fixture is;
  // TearDown sees to that by resetting the delegate's controller.
  Journal& journal;
  std::unique_ptr<QWidget> w;
};

// Observes nothing. It gives the observeSleepWake hook a non-null object to return, while the
// tests fire the handler themselves through sleepHandler.
struct FakeSleepObserver : workspace::SleepWakeObserver {};

// Records every request the dispatcher hands to the session channel.
class RecordingChannel : public SessionChannel {
 public:
  void startConnectWithHostPortSuccess(const std::string&, int64_t, SessionConnectBlock) override {}
  // Keeps a copy of the bytes and never calls the reply block, so a sender gets neither success
  // nor failure from this channel. The lock allows sends from a thread other than the one reading
  // the requests.
  void sendMessageToServicePortSuccess(const SessionData& data, int64_t, SessionReplyBlock) override {
    std::lock_guard lock(m);
    sent.emplace_back(data.begin(), data.end());
  }
  void sendActiveToServicePortSuccess(const SessionData&, int64_t, SessionReplyBlock) override {}
  // Returns a copy made under the lock, so a test can go through it while further sends are still
  // possible.
  std::vector<std::string> requests() {
    std::lock_guard lock(m);
    return sent;
  }
  std::mutex m;
  std::vector<std::string> sent;
};

// Turns the hooks of the one process-wide delegate into journal entries. As the delegate outlives
// every test, whatever SetUp installs has to be taken out again in TearDown.
class LaunchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    AppDelegate::setRootViewControllerFactory([this] { return std::make_unique<JournalController>(journal); });
    // Drops a controller left by earlier code, so the next read of rootViewController() goes
    // through the factory just set and not to an older window.
    delegate().resetRootViewControllerForTesting();
    delegate().setShowWindow(nullptr);
    AppDelegate::Hooks h;
    h.loadJPFont = [this] { journal.add("font"); };
    // An empty pixmap will do, since the journal wants just the moment of the call. The shipped
    // image is checked separately in the status item test.
    h.statusImage = [this] {
      journal.add("statusItem");
      return QPixmap();
    };
    // Answers no whatever desktop the tests run on, so the outcome does not hang on a real tray.
    // The status item test switches it to yes for its second half.
    h.systemTrayAvailable = [] { return false; };
    h.initLog = [this] { journal.add("log"); };
    h.observeSleepWake = [this](std::function<void(const std::string&)> handler) {
      journal.add("sleep");
      sleepHandler = std::move(handler);
      return std::make_unique<FakeSleepObserver>();
    };
    // Looks at the kept window at the very moment permissions are checked. "after-main" needs a
    // window that is kept, visible and already titled; if one of these is missing the entry reads
    // "early" and the order test fails.
    h.monitoringForAuthorization = [this] {
      QWidget* kept = delegate().showWindow();
      journal.add(std::string("permissions:") + (kept && kept->isVisible() && kept->windowTitle() == "Pivra Cast" ? "after-main" : "early"));
      return permissionsGranted;
    };
    h.showPermissionWindow = [this] { journal.add("permissionWindow"); };
    // The token's content does not matter, as the start-up test asks just for a non-null one. The
    // options and the reason go into the step, giving "activity:255:whatever".
    h.beginActivity = [this](uint64_t options, const std::string& reason) {
      journal.add("activity:" + std::to_string(options) + ":" + reason);
      return workspace::ActivityToken(std::make_shared<int>(1));
    };
    h.consoleLine = [this](const std::string& line) { console.push_back(line); };
    // Counts the requests sent before the reset. With the reset first the step is "resetAudio:0";
    // a TEARDOWN sent ahead of it would make it "resetAudio:1".
    h.resetAudio = [this] {
      journal.add("resetAudio:" + std::to_string(channel->requests().size()));
    };
    delegate().setHooks(h);
    TCPSocketRequest::setSessionChannel(channel);
  }
  // The hooks and the factory capture this fixture, so they are replaced before it is destroyed;
  // left in place, a later call on the delegate would reach a dead object. The launch state is
  // reset while the fake hooks are still installed.
  void TearDown() override {
    TCPSocketRequest::setSessionChannel(nullptr);
    delegate().resetLaunchStateForTesting();
    delegate().setHooks(AppDelegate::defaultHooks());
    AppDelegate::setRootViewControllerFactory(nullptr);
    delegate().resetRootViewControllerForTesting();
    delegate().setShowWindow(nullptr);
  }
  static AppDelegate& delegate() { return AppDelegate::shareAppDelegate(); }

  Journal journal;
  std::vector<std::string> console;
  std::function<void(const std::string&)> sleepHandler;
  // Read when the hook runs and not when it is installed, so a test can change it after SetUp.
  bool permissionsGranted = true;
  std::shared_ptr<RecordingChannel> channel = std::make_shared<RecordingChannel>();
};

TEST_F(LaunchTest, StartUpRunsItsStepsInOrder) {
  // Each round starts from a fresh launch state and a fresh controller. Without the controller
  // reset the second round would lack "mainWindow", because the old controller would already have
  // its window.
  for (bool granted : {true, false}) {
    SCOPED_TRACE(granted);
    journal.steps.clear();
    delegate().resetLaunchStateForTesting();
    delegate().resetRootViewControllerForTesting();
    permissionsGranted = granted;
    delegate().applicationDidFinishLaunching();
    std::vector<std::string> expected{"font", "statusItem", "log", "sleep", "mainWindow", "permissions:after-main"};
    // The window opens only when something is missing, and in front of the open main window.
    if (!granted) expected.push_back("permissionWindow");
    // The activity begins last in both rounds, after the permission window where there is one.
    expected.push_back("activity:255:whatever");
    EXPECT_EQ(journal.steps, expected);
    ASSERT_NE(delegate().showWindow(), nullptr);
    // The kept window is the controller's own window, not a second one around it.
    EXPECT_EQ(delegate().showWindow(), delegate().rootViewController()->window());
    EXPECT_EQ(delegate().showWindow()->windowTitle(), "Pivra Cast");
    EXPECT_TRUE(delegate().showWindow()->isVisible());
    EXPECT_NE(delegate().activity(), nullptr);
  }
}

TEST_F(LaunchTest, StatusItemIsKeptWithoutATrayAndShownWithOne) {
  // The image the application gives its status item is shipped.
  EXPECT_FALSE(views::imageNamed(QStringLiteral("icon_status")).isNull());
  // Capturing starts before the status item is made, so the message about the tray falls inside
  // it.
  test::CaptureSink sink;
  delegate().initStatusItem();
  ASSERT_NE(delegate().statusItem(), nullptr);
  EXPECT_FALSE(delegate().statusItem()->isVisible());
  EXPECT_TRUE(sink.contains("no system tray"));
  EXPECT_EQ(delegate().statusItem()->contextMenu(), nullptr);

  // Starts from the hooks in force and changes one of them, so the other fakes stay installed.
  auto h = delegate().hooks();
  h.systemTrayAvailable = [] { return true; };
  delegate().setHooks(h);
  // Forgets the first half's message; otherwise the check that it is absent would fail on old
  // text.
  sink.clear();
  delegate().initStatusItem();
  ASSERT_NE(delegate().statusItem(), nullptr);
  EXPECT_FALSE(sink.contains("no system tray"));
  EXPECT_EQ(delegate().statusItem()->contextMenu(), nullptr);
  EXPECT_TRUE(delegate().statusItem()->toolTip().isEmpty());
}

TEST_F(LaunchTest, SleepAndWakeEachWriteOneConsoleLineAndNothingElse) {
  delegate().applicationDidFinishLaunching();
  ASSERT_TRUE(sleepHandler);
  QWidget* kept = delegate().showWindow();
  // Taken after the launch, so the later comparison shows what sleep and wake alone add to the
  // journal: nothing.
  const auto stepsBefore = journal.steps;
  // The two notifications go through the same handler, and the name passed decides which of the
  // two lines is written.
  sleepHandler(workspace::kWillSleepNotification);
  sleepHandler(workspace::kDidWakeNotification);
  EXPECT_EQ(console, (std::vector<std::string>{"receiveSleepNote: NSWorkspaceWillSleepNotification",
                                               "receiveWakeNote: NSWorkspaceDidWakeNotification"}));
  EXPECT_EQ(journal.steps, stepsBefore);
  EXPECT_EQ(delegate().showWindow(), kept);
  EXPECT_TRUE(channel->requests().empty());
}

TEST_F(LaunchTest, ReopenAndStatusItemActOnTheWindowKeptNow) {
  // Lives for the whole test, so the last check can still find the hand-over's message.
  test::CaptureSink sink;
  // No kept window: a reopen still answers yes; a click only activates.
  EXPECT_TRUE(delegate().applicationShouldHandleReopenHasVisibleWindows(false));
  delegate().touchStatusItem();
  EXPECT_TRUE(sink.contains("no kept window"));

  delegate().applicationDidFinishLaunching();
  QWidget* main = delegate().showWindow();
  // This local is destroyed before TearDown clears the kept window. That works because the
  // delegate holds the kept window weakly.
  QWidget reverse;
  delegate().setShowWindow(&reverse);
  // Hidden first, so that its visibility afterwards tells whether the wrong window was raised.
  main->hide();
  // While reverse casting the reverse window comes back, not the main window.
  delegate().touchStatusItem();
  EXPECT_TRUE(reverse.isVisible());
  EXPECT_FALSE(main->isVisible());
  reverse.hide();
  // Passing true, as if windows were visible, does not hold the delegate back: the hidden kept
  // window is shown just as it is with false.
  EXPECT_TRUE(delegate().applicationShouldHandleReopenHasVisibleWindows(true));
  EXPECT_TRUE(reverse.isVisible());
  EXPECT_FALSE(main->isVisible());

  delegate().setShowWindow(main);
  EXPECT_TRUE(delegate().applicationShouldHandleReopenHasVisibleWindows(false));
  EXPECT_TRUE(main->isVisible());

  // A second start's hand-over is a reopen: the kept window comes back from the task bar, and
  // while reverse casting it is the reverse window that does.
  main->showMinimized();
  // An empty hand-over is enough to count as a reopen. Being visible is not proof by itself, since
  // a minimized widget can be visible too, so the minimized state is checked as well.
  delegate().handOver({});
  EXPECT_TRUE(main->isVisible());
  EXPECT_FALSE(main->isMinimized());
  delegate().setShowWindow(&reverse);
  reverse.showMinimized();
  main->hide();
  delegate().handOver({});
  EXPECT_FALSE(reverse.isMinimized());
  EXPECT_TRUE(reverse.isVisible());
  EXPECT_FALSE(main->isVisible());
  EXPECT_TRUE(sink.contains("a second start: reopen"));
}

TEST_F(LaunchTest, TerminationResetsTheSoundThenTearsDownAnOpenSession) {
  // The status lives in a shared manager and outlasts the test, so it is set back to none at the
  // end.
  NetServiceInfo::sharedManager().setRtspStatusType(SessionStatusConnected);
  int pendingAsked = 0;
  auto h = delegate().hooks();
  // Answers true on calls one and two and false on the third. A final count of 3 therefore means
  // that the delegate kept asking while the write was pending and stopped at the first no.
  h.sessionWritesPending = [&] { return ++pendingAsked < 3; };
  delegate().setHooks(h);
  delegate().applicationWillTerminate();
  // The sound is reset before any request goes out.
  EXPECT_EQ(journal.steps, std::vector<std::string>{"resetAudio:0"});
  const auto sent = channel->requests();
  ASSERT_EQ(sent.size(), 1u);
  // Searching backwards from position 0 can match just at the start of the string, so this is a
  // "starts with" check.
  EXPECT_EQ(sent[0].rfind("TEARDOWN ", 0), 0u) << sent[0];
  // It waited for the write, and stopped waiting once it was out.
  EXPECT_EQ(pendingAsked, 3);
  NetServiceInfo::sharedManager().setRtspStatusType(SessionStatusNone);
}

// No session was made (OPTIONS refused, or the session was closed): nothing is torn down.
TEST_F(LaunchTest, TerminationWithoutASessionSendsNothing) {
  NetServiceInfo::sharedManager().setRtspStatusType(SessionStatusNone);
  int pendingAsked = 0;
  auto h = delegate().hooks();
  // The same hook as in the test with a session: it would report two pending writes if asked. A
  // count of 0 shows that the waiting is skipped altogether, not merely short.
  h.sessionWritesPending = [&] { return ++pendingAsked < 3; };
  delegate().setHooks(h);
  test::CaptureSink sink;
  delegate().applicationWillTerminate();
  EXPECT_EQ(journal.steps, std::vector<std::string>{"resetAudio:0"}) << "the sound is reset all the same";
  EXPECT_TRUE(channel->requests().empty());
  EXPECT_EQ(pendingAsked, 0) << "nothing to wait for";
  EXPECT_TRUE(sink.contains("no TEARDOWN"));
}

TEST_F(LaunchTest, TerminationDoesNotWaitForeverOnAStuckWrite) {
  // Casting counts as an open session just as connected does, so one TEARDOWN is expected here
  // too.
  NetServiceInfo::sharedManager().setRtspStatusType(SessionStatusCasting);
  test::CaptureSink sink;
  auto h = delegate().hooks();
  // The write never finishes, so the drain limit is the one way out of the wait. At 20 ms the test
  // reaches it quickly; the request has still been handed to the channel, and the log says it was
  // not written.
  h.sessionWritesPending = [] { return true; };
  h.teardownDrainLimit = 20ms;
  delegate().setHooks(h);
  delegate().applicationWillTerminate();
  EXPECT_EQ(channel->requests().size(), 1u);
  EXPECT_TRUE(sink.contains("TEARDOWN not written"));
  NetServiceInfo::sharedManager().setRtspStatusType(SessionStatusNone);
}

// ---- permission checks and window ---------------------------------------------------------

class PermissionTest : public ::testing::Test {
 protected:
  // The checker and both hooks are shared by the whole process, so each test installs its own and
  // TearDown removes them. Quitting and relaunching are merely counted, which keeps a click from
  // ending the test program.
  void SetUp() override {
    permissions::setSharedChecker(fake);
    PermissionsViewController::setQuitHook([this] { ++quits; });
    PermissionsViewController::setRelaunchHook([this] {
      ++relaunches;
      return true;
    });
  }
  void TearDown() override {
    permissions::setSharedChecker(nullptr);
    PermissionsViewController::setQuitHook(nullptr);
    PermissionsViewController::setRelaunchHook(nullptr);
  }
  std::shared_ptr<permissions::FakePermissionChecker> fake = std::make_shared<permissions::FakePermissionChecker>();
  int quits = 0;
  int relaunches = 0;
};

using permissions::WindowEntry;
using permissions::WindowList;

// Permission is read from the window names. A name that is absent means no, while an empty one
// still counts as present. An empty list has nothing unnamed in it and gives yes; having no list
// gives no.
TEST_F(PermissionTest, ScreenRecordingWalksTheOnScreenWindows) {
  struct Case {
    const char* what;
    std::optional<WindowList> list;
    bool expected;
  };
  const Case cases[] = {
      {"empty list", WindowList{}, true},
      {"all named", WindowList{{"a"}, {"b"}}, true},
      {"an empty name is a name", WindowList{{""}}, true},
      {"one without a name", WindowList{{std::nullopt}}, false},
      {"stops at the unnamed one", WindowList{{"a"}, {std::nullopt}, {"c"}}, false},
      {"no list at all", std::nullopt, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fake->setWindowList(c.list);
    EXPECT_EQ(CanRecordScreen(), c.expected);
  }
}

// Cases with a single missing permission show that each of them alone turns the answer to no. The
// record of questions shows that the answer is not cut short at the first no.
TEST_F(PermissionTest, MonitoringAsksAllThreeInOrderAndNeedsAll) {
  struct Case {
    bool accessibility, microphone, screen, expected;
  };
  const Case cases[] = {{true, true, true, true},   {false, true, true, false}, {true, false, true, false},
                        {true, true, false, false}, {false, false, false, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.accessibility << c.microphone << c.screen);
    fake->setAccessibility(c.accessibility);
    fake->setMicrophone(c.microphone);
    // How these tests set screen recording: an empty list grants it, and a list with one unnamed
    // window refuses it.
    fake->setWindowList(c.screen ? WindowList{} : WindowList{{std::nullopt}});
    // Clears the questions of the round before, so the record holds those of the next call alone.
    fake->clearAsked();
    EXPECT_EQ(PermissionsViewController::monitoringForAuthorization(), c.expected);
    // None is skipped, even after a missing one.
    EXPECT_EQ(fake->asked(), (std::vector<std::string>{"accessibility", "microphone", "screen"}));
  }
}

TEST_F(PermissionTest, EachRowShowsItsOwnState) {
  struct Case {
    bool accessibility, microphone, screen;
  };
  const Case cases[] = {{true, true, true}, {false, true, true}, {true, false, true}, {true, true, false}, {false, false, false}};
  // Blue marks a button that can be pressed, grey one whose permission is already there.
  const QColor blue(50, 116, 219), grey(200, 200, 200);
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.accessibility << c.microphone << c.screen);
    fake->setAccessibility(c.accessibility);
    fake->setMicrophone(c.microphone);
    fake->setWindowList(c.screen ? WindowList{} : WindowList{{std::nullopt}});
    fake->clearAsked();
    // The constructor asks the checker and fills the rows, so the fake has to be set up before
    // this line. The order differs from that of monitoringForAuthorization, which puts the screen
    // last.
    PermissionsViewController view;
    // The rows are filled in the order screen, accessibility, microphone.
    EXPECT_EQ(fake->asked(), (std::vector<std::string>{"screen", "accessibility", "microphone"}));
    // Pairs each button with its own permission, so rows wired to the wrong one fail in the mixed
    // cases. With accessibility and screen granted but no microphone, mcBtn alone is enabled, blue
    // and reads "turnOn".
    const std::pair<QPushButton*, bool> rows[] = {
        {view.auxiliaryFunctionBtn(), c.accessibility}, {view.screenRecordingBtn(), c.screen}, {view.mcBtn(), c.microphone}};
    for (auto [button, granted] : rows) {
      EXPECT_EQ(button->text(), views::LocalizedQString(granted ? "haveAuthorized" : "turnOn"));
      EXPECT_EQ(button->isEnabled(), !granted);
      EXPECT_EQ(PermissionsViewController::layerBackground(button), granted ? grey : blue);
      // The font is set again with the state, at the size the button had.
      EXPECT_EQ(button->font().pixelSize(), 13);
    }
    // The bottom button keeps its colour and stays enabled in all five cases; just its text and
    // effect depend on what is missing.
    EXPECT_EQ(PermissionsViewController::layerBackground(view.continueBtn()), blue);
    EXPECT_TRUE(view.continueBtn()->isEnabled());
    for (QWidget* bg : {view.auxiliaryFunctionBgView(), view.screenRecordingBgView(), view.mcBgView()}) {
      EXPECT_EQ(PermissionsViewController::layerBackground(bg), QColor(241, 241, 241));
    }
  }
}

TEST_F(PermissionTest, TheWindowCarriesTheShippedTexts) {
  fake->setMicrophone(false);  // so the bottom button restarts
  PermissionsViewController view;
  const std::pair<QString, const char*> texts[] = {
      {view.titleLab()->text(), "permissionSettings"},
      {view.tipsLab()->text(), "permissionPrompt"},
      {view.AuxiliaryFunctionLab()->text(), "enterMonitoringPermission"},
      {view.auxiliaryFunctionContentLab()->text(), "enterPermissionPrompt"},
      {view.screenRecordingLab()->text(), "screenRecordingPermission"},
      {view.screenRecordingContentLab()->text(), "screenPermissionPrompt"},
      {view.mcLab()->text(), "microphonePermission"},
      {view.mcContentLab()->text(), "micPermissionPrompt"},
      {view.continueBtn()->text(), "reboot"},
  };
  for (const auto& [shown, key] : texts) {
    SCOPED_TRACE(key);
    EXPECT_EQ(shown, views::LocalizedQString(key));
    // A key without a text would show the key itself.
    EXPECT_NE(shown, QString::fromLatin1(key));
    EXPECT_FALSE(shown.isEmpty());
  }
  // Plain text keeps Qt from guessing at rich text, so markup characters in a title would appear
  // as they are.
  EXPECT_EQ(view.titleLab()->textFormat(), Qt::PlainText);
}

// Where the desktop lacks what casting needs (no portal's screen cast), no one can grant it: the
// screen-recording row says what is missing instead of what the permission is for.
TEST_F(PermissionTest, TheScreenRowSaysWhatTheDesktopLacks) {
  struct Case {
    bool screen;
    const char* reason;
    const char* shown;
  };
  const Case cases[] = {
      {false, "screenShareNoPortal", "screenShareNoPortal"},
      {false, "screenShareNoScreenCast", "screenShareNoScreenCast"},
      {false, "", "screenPermissionPrompt"},             // missing, nothing more to say
      {true, "screenShareNoPortal", "screenPermissionPrompt"},  // granted: the reason is not read
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reason);
    fake->setWindowList(c.screen ? WindowList{} : WindowList{{std::nullopt}});
    fake->setScreenRecordingMissingReason(c.reason);
    PermissionsViewController view;
    // The reason is in the row as soon as the view is built, without a click.
    EXPECT_EQ(view.screenRecordingContentLab()->text(), views::LocalizedQString(c.shown));
    EXPECT_NE(view.screenRecordingContentLab()->text(), QString::fromLatin1(c.shown)) << "a text for the key is shipped";
    EXPECT_EQ(view.screenRecordingBtn()->text(), views::LocalizedQString(c.screen ? "haveAuthorized" : "turnOn"));
    // The reason belongs to the screen row; the accessibility row keeps its ordinary prompt in all
    // four cases.
    EXPECT_EQ(view.auxiliaryFunctionContentLab()->text(), views::LocalizedQString("enterPermissionPrompt"));
  }
}

TEST_F(PermissionTest, TheWindowIsFixedTitledAndClosable) {
  PermissionsWindowController controller;
  QWidget* w = controller.myWindow();
  EXPECT_EQ(w->size(), QSize(632, 477));
  // Equal minimum and maximum sizes are what keep the user from resizing the window.
  EXPECT_EQ(w->minimumSize(), w->maximumSize());
  const auto flags = w->windowFlags();
  EXPECT_TRUE(flags & Qt::WindowTitleHint);
  EXPECT_TRUE(flags & Qt::WindowCloseButtonHint);
  EXPECT_FALSE(flags & Qt::WindowMinimizeButtonHint);
  EXPECT_FALSE(flags & Qt::WindowMaximizeButtonHint);
  // The window is made once, and asking again gives the same one.
  EXPECT_EQ(controller.myWindow(), w);
  EXPECT_EQ(controller.permissionsViewController()->window(), w);
  controller.showWindow();
  EXPECT_TRUE(w->isVisible());
  // A plain close of a Qt widget hides it unless it is set to be deleted on close. Here it must
  // survive, as the controller goes on handing out the same pointer.
  w->close();
  // Closing only hides it; the controller keeps it.
  EXPECT_FALSE(w->isVisible());
  EXPECT_EQ(controller.myWindow(), w);
}

// A click asks for the quit and sets the reboot flag, and applicationAboutToQuit() then acts on
// the flag and clears it. The relaunch thus happens once, however often the quit is announced.
TEST_F(PermissionTest, ContinueGivesExactlyOneRelaunchAndClosingNone) {
  fake->setMicrophone(false);
  {
    PermissionsWindowController controller;
    auto* view = controller.permissionsViewController();
    controller.showWindow();
    view->continueBtn()->click();
    EXPECT_EQ(quits, 1);
    EXPECT_TRUE(view->reboot());
    EXPECT_EQ(relaunches, 0);  // only once the application is really quitting
    // Called by hand, because the quit hook merely counts and no real quit follows to announce
    // itself.
    view->applicationAboutToQuit();
    EXPECT_EQ(relaunches, 1);
    EXPECT_FALSE(view->reboot());
    view->applicationAboutToQuit();
    EXPECT_EQ(relaunches, 1);
  }
  {
    PermissionsWindowController controller;
    auto* view = controller.permissionsViewController();
    controller.showWindow();
    controller.myWindow()->close();
    view->applicationAboutToQuit();
    // The counters carry over from the first block, so 1 here means that closing the window added
    // neither a quit nor a relaunch.
    EXPECT_EQ(quits, 1);
    EXPECT_EQ(relaunches, 1);
  }
}

// Only the sound server can come with a restart; where nothing else is missing the bottom
// button restarts, elsewhere it closes the window and nothing quits.
TEST_F(PermissionTest, TheBottomButtonRestartsOnlyWhereARestartCanHelp) {
  struct Case {
    const char* what;
    bool accessibility, microphone, screen;
    bool restarts;
  };
  // In these cases the microphone alone decides: missing, it gives a restart even when the screen
  // is missing too; present, it gives a closing button whatever else is lacking.
  const Case cases[] = {
      {"no sound server", true, false, true, true},
      {"no sound server and no screen", true, false, false, true},
      {"no portal: pointer and screen", false, true, false, false},
      {"no XTEST", false, true, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fake->setAccessibility(c.accessibility);
    fake->setMicrophone(c.microphone);
    fake->setWindowList(c.screen ? WindowList{} : WindowList{{std::nullopt}});
    // The counter belongs to the fixture and not to the round, so it starts again at zero for each
    // case.
    quits = 0;
    PermissionsWindowController controller;
    auto* view = controller.permissionsViewController();
    controller.showWindow();
    EXPECT_EQ(view->continueBtn()->text(), views::LocalizedQString(c.restarts ? "reboot" : "关闭"));
    view->continueBtn()->click();
    EXPECT_EQ(quits, c.restarts ? 1 : 0);
    EXPECT_EQ(view->reboot(), c.restarts);
    // On a restart the window stays up, since the quit is expected to take it away; otherwise the
    // click itself closes it.
    EXPECT_EQ(controller.myWindow()->isVisible(), c.restarts) << "closed when a restart cannot help";
    view->applicationAboutToQuit();
  }
}

// The window opens at start for what is missing, but not again and again for what no restart
// can change: once it has told it, the same again at a later start keeps it closed.
TEST_F(PermissionTest, TheWindowComesBackAtAStartOnlyWhenARestartCanHelpOrSomethingChanged) {
  // The defaults are shared beyond this test, so the record of what was already told is removed
  // first, and again at the end to leave later tests nothing.
  defaults::Defaults::standard().removeObjectForKey("permissionWindowShownFor");
  struct Step {
    const char* what;
    bool accessibility, microphone, screen;
    bool opens;
  };
  // Both reasons stay the same for all steps, so what changes from step to step is which
  // permissions are missing.
  fake->setAccessibilityMissingReason("accessibilityNoPortalHelp");
  fake->setScreenRecordingMissingReason("screenShareNoPortal");
  // The steps build on each other and cannot be reordered. The seventh lacks the same things as
  // the second yet opens, because the last telling included the sound server. The ninth has
  // everything and wipes the record, so the tenth opens although it lacks just what the eighth
  // did.
  const Step steps[] = {
      {"all there", true, true, true, false},
      {"no portal: told", false, true, false, true},
      {"the same: not again", false, true, false, false},
      {"and again not", false, true, false, false},
      {"no sound server too: a restart can help", false, false, false, true},
      {"still: every start", false, false, false, true},
      {"the sound server back: what is missing changed", false, true, false, true},
      {"the same: not again", false, true, false, false},
      {"all there", true, true, true, false},
      {"missing again after that: told again", false, true, false, true},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.what);
    fake->setAccessibility(s.accessibility);
    fake->setMicrophone(s.microphone);
    fake->setWindowList(s.screen ? WindowList{} : WindowList{{std::nullopt}});
    // Asking has an effect: a yes is remembered and can turn the next answer into no. It must be
    // called exactly once per step.
    EXPECT_EQ(PermissionsViewController::permissionWindowDueAtStart(), s.opens);
  }
  defaults::Defaults::standard().removeObjectForKey("permissionWindowShownFor");
}

// On a Wayland session the accessibility row says at once what the session lacks, as the
// screen row does.
TEST_F(PermissionTest, TheAccessibilityRowSaysWhatTheSessionLacks) {
  for (const char* reason : {"accessibilityNoPortalHelp", "accessibilityMissingPortalHelp", "accessibilityDeclinedHelp"}) {
    SCOPED_TRACE(reason);
    fake->setAccessibility(false);
    // Set before the view is built, since the row takes its text then and no click follows.
    fake->setAccessibilityMissingReason(reason);
    PermissionsViewController view;
    EXPECT_EQ(view.auxiliaryFunctionContentLab()->text(), views::LocalizedQString(reason));
    EXPECT_NE(view.auxiliaryFunctionContentLab()->text(), QString::fromLatin1(reason));
  }
  fake->setAccessibilityMissingReason("");
}

TEST_F(PermissionTest, GrantedRowsCannotBeClickedAndMissingOnesOnlyLog) {
  fake->setAccessibility(false);
  fake->setMicrophone(true);
  fake->setWindowList(WindowList{});
  PermissionsViewController view;
  // Made after the view, so messages from building it are not captured and what is found comes
  // from the clicks.
  test::CaptureSink sink;
  view.auxiliaryFunctionBtn()->click();
  EXPECT_TRUE(sink.contains("Privacy_Accessibility"));
  sink.clear();
  view.mcBtn()->click();  // disabled: no click reaches it
  view.screenRecordingBtn()->click();
  EXPECT_FALSE(sink.contains("Privacy_"));
  EXPECT_EQ(quits, 0);
  EXPECT_EQ(relaunches, 0);
}

// A missing row's "Turn on" says, in the row, what is missing and how to get it: there is no
// privacy pane to open here, and a click that shows nothing reads as a fault.
TEST_F(PermissionTest, TurnOnSaysWhatIsMissingAndHowToGetIt) {
  struct Case {
    const char* what;
    std::string reason;  // the desktop's own reason for the screen row
    const char* accessibility;
    const char* screen;
    const char* microphone;
  };
  // In the second case the screen row keeps the desktop's own reason after the click, in place of
  // the general help. The other two rows get the same help in both cases.
  const Case cases[] = {
      {"an X session", "", "accessibilityMissingHelp", "screenRecordingMissingHelp", "microphoneMissingHelp"},
      {"a desktop without a screen-cast portal", "screenShareNoPortal", "accessibilityMissingHelp", "screenShareNoPortal",
       "microphoneMissingHelp"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // All three are missing, as a granted row's button is disabled and a click on it would change
    // nothing.
    fake->setAccessibility(false);
    fake->setMicrophone(false);
    fake->setWindowList(WindowList{{std::nullopt}});
    fake->setScreenRecordingMissingReason(c.reason);
    PermissionsViewController view;
    view.auxiliaryFunctionBtn()->click();
    view.screenRecordingBtn()->click();
    view.mcBtn()->click();
    EXPECT_EQ(view.auxiliaryFunctionContentLab()->text(), views::LocalizedQString(c.accessibility));
    EXPECT_EQ(view.screenRecordingContentLab()->text(), views::LocalizedQString(c.screen));
    EXPECT_EQ(view.mcContentLab()->text(), views::LocalizedQString(c.microphone));
    // Looks for the name inside the shipped text, so a text that no longer says what to install or
    // provide fails even though the key still matches.
    EXPECT_TRUE(view.mcContentLab()->text().contains(QStringLiteral("PulseAudio"))) << "how to get it";
    EXPECT_TRUE(view.auxiliaryFunctionContentLab()->text().contains(QStringLiteral("XTEST")));
  }
}

TEST_F(PermissionTest, SavesAScreenshotOfTheWindow) {
  // With just the microphone missing, the picture shows both kinds of row and the bottom button in
  // its restart form.
  fake->setAccessibility(true);
  fake->setMicrophone(false);
  fake->setWindowList(WindowList{{"root"}});
  PermissionsWindowController controller;
  controller.showWindow();
  // Lets the pending show and layout events run before the window is grabbed.
  QCoreApplication::processEvents();
  const QPixmap shot = controller.myWindow()->grab();
  // The grabbed pixmap is measured in device pixels. At a ratio of 2 it would be 1264 by 954, and
  // dividing brings it back to 632 by 477.
  EXPECT_EQ(shot.size() / shot.devicePixelRatio(), QSize(632, 477));
  // Saving a pixmap does not create missing folders, so the folder has to be there first.
  std::filesystem::create_directories(ARTIFACT_DIR);
  const QString path = QStringLiteral(ARTIFACT_DIR "/permission_window.png");
  EXPECT_TRUE(shot.save(path));
  EXPECT_TRUE(QFile::exists(path));
}

}  // namespace
