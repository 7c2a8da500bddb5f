// The engine's status item and its alert under Qt: the alert must leave the event loop (and
// the dispatch timers on it) running, and the engine's poll must wait for it.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>

#include "display/DummyManager.h"
#include "display/ui/AppMenu.h"
#include "display/ui/QtEngineUi.h"
#include "display/virDisplay.h"
#include "display_test_support.h"
#include "platform/dispatch/dispatch.h"
#include "platform/x11/fake_display_backend.h"
#include "support/manual_clock.h"
#include "support/test_main_loop.h"

using namespace std::chrono_literals;
using namespace pivra;
using namespace pivra::display;

namespace {

// Drives the Qt status item and alert directly, then puts the same alert class under the real
// engine with a fake display backend. Time in the alert tests comes from a manual clock, so
// dispatch timers fire when the test advances it, while button clicks are followed by running the
// real loop. The last test installs process-wide factories and a shared backend, which it takes
// down again at its end.
TEST(DisplayUi, StatusItemHasEmptyMenuAndFollowsHideSetting) {
  AppMenu menu;
  // The menus are filled first so that finding them empty later proves that installing clears
  // them.
  menu.appMenu()->addAction("stale");
  menu.newMenu()->addAction("stale");
  menu.settingsMenu()->addAction("stale");
  EXPECT_EQ(menu.statusBarItem(), nullptr);
  menu.installStatusItem(false);
  ASSERT_NE(menu.statusBarItem(), nullptr);
  EXPECT_FALSE(menu.statusBarItem()->isVisible());
  EXPECT_EQ(menu.statusBarItem()->contextMenu(), menu.appMenu());
  EXPECT_FALSE(menu.statusBarItem()->icon().isNull());
  EXPECT_TRUE(menu.appMenu()->actions().isEmpty());
  EXPECT_TRUE(menu.newMenu()->actions().isEmpty());
  EXPECT_TRUE(menu.settingsMenu()->actions().isEmpty());
  // A second install on the same object applies the new visibility, so the setting is checked in
  // both directions.
  menu.installStatusItem(true);
  EXPECT_TRUE(menu.statusBarItem()->isVisible());
}

TEST(DisplayUi, AlertDoesNotBlockTheLoop) {
  test::ManualClockScope clock;
  QtEngineUi ui;
  int dismissed = 0;
  ui.showAlert("Message", "Details", [&] { ++dismissed; });
  ASSERT_TRUE(ui.isAlertShown());
  QMessageBox* box = ui.currentAlert();
  ASSERT_NE(box, nullptr);
  EXPECT_EQ(box->text(), "Message");
  EXPECT_EQ(box->informativeText(), "Details");
  EXPECT_EQ(box->icon(), QMessageBox::Warning);

  bool ticked = false;
  dispatch::mainQueue()->asyncAfter(30ms, [&] { ticked = true; });
  clock.advance(30ms);  // showAlert returned: the loop is ours, and its timers fire
  EXPECT_TRUE(ticked) << "main-queue timers run while the alert is up";
  EXPECT_TRUE(ui.isAlertShown());

  box->button(QMessageBox::Ok)->click();
  // The loop is run until the callback has arrived, so the test does not depend on it happening
  // inside click().
  test::runUntil([&] { return dismissed > 0; }, 20s);
  EXPECT_EQ(dismissed, 1);
  EXPECT_FALSE(ui.isAlertShown());
  // Another second of timers must not bring a second callback.
  clock.advance(1s);
  EXPECT_EQ(dismissed, 1);
}

TEST(DisplayUi, CreateRequestWaitsForTheAlert) {
  test::ManualClockScope clock;
  test::ScratchDefaults scratch;
  auto fake = std::make_shared<x11::FakeDisplayBackend>();
  x11::DisplayBackend::setShared(fake);
  QtEngineUi* ui = nullptr;
  // The engine gets ownership through the unique_ptr; the raw pointer is kept to reach the alert
  // and is good only while the engine holds the object. The factory also captures a local by
  // reference, so it has to be unset before the test returns.
  virDisplay::setEngineUiFactory([&ui] {
    auto u = std::make_unique<QtEngineUi>();
    ui = u.get();
    return u;
  });
  virDisplay::setSleepWatcherFactory(nullptr);

  auto& engine = virDisplay::sharedInstance();
  ASSERT_NE(ui, nullptr);
  int calls = 0;
  size_t screens = 0;
  engine.createXXWithSize(1920, 1080, [&](const ScreenList& s) {
    ++calls;
    screens = s.size();
  });
  ASSERT_TRUE(ui->isAlertShown());
  clock.advance(400ms);  // four poll ticks with the second screen there
  EXPECT_EQ(calls, 0);
  EXPECT_TRUE(engine.isCreatePending());
  ui->currentAlert()->button(QMessageBox::Ok)->click();
  test::runUntil([&] { return !ui->isAlertShown(); }, 20s);
  // One 100ms poll tick after the dismissal is enough to complete the request, and the later 3s
  // show that it completes just once.
  clock.advance(100ms);
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(screens, 2u);
  clock.advance(3s);
  EXPECT_EQ(calls, 1);

  virDisplay::resetForTesting();
  test::drainMainQueue();
  x11::DisplayBackend::setShared(nullptr);
  virDisplay::setEngineUiFactory(nullptr);
}

}  // namespace
