// The window picker over the real X11 window list (Xvfb): two windows of a test client are
// offered with their owner names and thumbnails, the picked record carries their bounds and
// a picture of their size. Xvfb has no window manager, so the test writes the client list on
// the root as one would.
#include <gtest/gtest.h>
#include <unistd.h>

#include <QTest>
#include <cstdlib>

#include "platform/x11/windows/window_list.h"
#include "platform/x11/windows/xcb_test_windows.h"
#include "views/NSLabel.h"
#include "views/WIndowManager.h"

namespace pivra::views {
namespace {

TEST(WindowPickerX11, OffersTwoClientWindowsAndHandsBackThePickedOne) {
  if (!std::getenv("DISPLAY")) GTEST_SKIP() << "no DISPLAY (run under scripts/test-peers.sh)";
  test::XcbTestClient client;
  if (!client.ok()) GTEST_SKIP() << "no X server at DISPLAY";
  x11::WindowListPtr list = x11::createXcbWindowList();
  ASSERT_TRUE(list);

  // Another process's windows (the parent's pid), and one of our own that is never offered.
  const uint32_t other = static_cast<uint32_t>(getppid());
  test::TestWindowSpec notes;
  notes.x = 200, notes.y = 150, notes.width = 400, notes.height = 300;
  notes.wmClass = "Notes";
  notes.netWmName = "Groceries";
  notes.pid = other;
  notes.fill = 0x2e7d32;
  test::TestWindowSpec sketch;
  sketch.x = 700, sketch.y = 200, sketch.width = 520, sketch.height = 360;
  sketch.wmClass = "Sketch";
  sketch.netWmName = "Untitled drawing";
  sketch.pid = other;
  sketch.fill = 0xc62828;
  test::TestWindowSpec ours = notes;
  ours.x = 1300;
  ours.wmClass = "Ours";
  ours.pid = static_cast<uint32_t>(getpid());
  const uint32_t wn = client.createWindow(notes), ws = client.createWindow(sketch), wo = client.createWindow(ours);
  client.setClientListStacking({wn, wo, ws});

  WIndowManager::setWindowList(list);
  QWidget vc;
  vc.resize(691, 500);
  vc.setAutoFillBackground(true);
  QPalette pal = vc.palette();
  pal.setColor(QPalette::Window, QColor(241, 243, 245));
  vc.setPalette(pal);
  vc.show();
  std::vector<AppWindowInfo> answers;
  WIndowManager::getAppWindowWithVC(&vc, {134, 97, 423, 303},
                                    [&](const AppWindowInfo& info) { answers.push_back(info); });
  auto* panel = vc.findChild<ApplicationListView*>();
  ASSERT_NE(panel, nullptr);
  ASSERT_EQ(panel->numberOfRows(), 2);
  EXPECT_EQ(panel->cellAt(0)->title()->text(), QStringLiteral("Sketch")) << "topmost first";
  EXPECT_EQ(panel->cellAt(1)->title()->text(), QStringLiteral("Notes"));
  // The thumbnail is the window's picture: red fill for the sketch window.
  const QImage thumb = panel->cellAt(0)->icon()->pixmap().toImage();
  ASSERT_FALSE(thumb.isNull());
  EXPECT_GT(thumb.pixelColor(1, thumb.height() / 2).red(), 150);

  QCoreApplication::processEvents();
  ASSERT_TRUE(vc.grab().toImage().save(QStringLiteral("window_picker_two_windows.png")));

  QTest::mouseClick(panel->cellAt(1), Qt::LeftButton, Qt::NoModifier, QPoint(60, 19));
  ASSERT_EQ(answers.size(), 1u);
  const AppWindowInfo& picked = answers[0];
  EXPECT_EQ(picked.windowId, wn);
  EXPECT_EQ(picked.name, "Notes");
  EXPECT_EQ(picked.x, 200.f);
  EXPECT_EQ(picked.y, 150.f);
  EXPECT_EQ(picked.width, 400.f);
  EXPECT_EQ(picked.height, 300.f);
  ASSERT_TRUE(picked.bgImage);
  EXPECT_EQ(picked.bgImage->width, 400);
  EXPECT_EQ(picked.bgImage->height, 300);
  EXPECT_EQ(picked.bgImage->bgrx[1], 0x7d) << "green fill of the notes window";
  WIndowManager::setWindowList(nullptr);
}

}  // namespace
}  // namespace pivra::views
