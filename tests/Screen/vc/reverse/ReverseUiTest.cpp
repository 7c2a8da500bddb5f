// The reverse window in Qt (offscreen): its layout, the decoded picture drawn fitted above the
// bar, mouse, scroll and button input, and what closing it does.
#include <gtest/gtest.h>

#include <QApplication>
#include <QImage>
#include <QMouseEvent>
#include <QTest>
#include <QToolButton>
#include <QWheelEvent>

#include "Screen/vc/reverse/reverse_test_support.h"
#include "Screen/vc/reverse/ui/ReverseScreenViewController.h"
#include "frame/AppDelegate.h"
#include "media/video/VideoPlayer.h"
#include "media/video/h264_fixture.h"
#include "support/test_main_loop.h"
#include "views/Hover.h"
#include "views/LocalizedQString.h"
#include "views/NSLabel.h"

namespace pivra::reverse {
namespace {

using test::Bytes;

// Tests call open() first and then, where a picture is needed, play(). The window works on this
// same info: opening it sets the session status, and a control type changed later affects the next
// input. The port takes the place of the session manager at both ends, feeding the stream in and
// recording what comes out.
struct WindowFixture : ::testing::Test {
  void SetUp() override {
    // The receiver's screen size is the scale of the remote coordinates, whatever the stream's own
    // size: with a 640 x 360 stream the picture's middle is still reported as (960, 540).
    info.setDisCastWidth(1920);
    info.setDisCastHeight(1080);
    info.setSeverControltype(1);
  }
  void TearDown() override {
    // A test may have closed the window itself, so only a visible one is closed here. The
    // controller goes next, and the queue is drained last so that blocks still waiting run while
    // info and port exist.
    if (controller && controller->window() && controller->window()->isVisible()) controller->window()->close();
    controller.reset();
    test::drainMainQueue();
    QApplication::processEvents();
  }
  void open() {
    controller = std::make_unique<ReverseScreenWindowController>(info, port);
    controller->showAsKeptWindow();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(controller->window()));
    test::drainMainQueue();
  }
  ReverseScreenViewController* view() { return controller->contentViewController(); }
  // Plays the receiver's stream on the live channel and waits until its last picture is shown.
  void play(const test::EncodedStream& s) {
    // deliver() calls the block the window registered and does nothing when there is none, so
    // open() has to come before play().
    for (const auto& au : s.accessUnits) port->deliver(test::framePacket(au));
    // The picture need not be there when deliver() returns. Waiting for the stream's width and for
    // a current picture means that later checks see both the right geometry and something drawn.
    ASSERT_TRUE(test::runUntil([&] {
      return view()->core()->imageBuffeWidth() == s.width &&
             VideoPlayer::sharedManager().displayLayer()->currentPicture() != nullptr;
    }));
    test::drainMainQueue();
  }
  void send(QEvent::Type type, Qt::MouseButton button, Qt::MouseButtons buttons, QPointF at) {
    // Qt separates the button that caused the event from the buttons held after it. A drag is
    // therefore a move with NoButton and a held button, and a release names its button but no
    // longer holds it.
    QMouseEvent e(type, at, view()->mapToGlobal(at), button, buttons, Qt::NoModifier);
    QApplication::sendEvent(view(), &e);
  }

  NetServiceInfo info;
  std::shared_ptr<test::RecordingPort> port = std::make_shared<test::RecordingPort>();
  std::unique_ptr<ReverseScreenWindowController> controller;
};

TEST_F(WindowFixture, WindowHasThePictureAreaAndTheBarWithFourButtons) {
  open();
  QWidget* w = controller->window();
  EXPECT_EQ(w->windowTitle(), QStringLiteral("Pivra Cast"));
  EXPECT_EQ(w->size(), QSize(800, 650));
  EXPECT_EQ(view()->size(), QSize(800, 650));
  // The bar takes the lowest 50 of the 650 rows and leaves 600 for the picture. The button group
  // is centred in it, (800 - 150) / 2 = 325, and each 22 high button too, (50 - 22) / 2 = 14.
  EXPECT_EQ(view()->bottomView()->geometry(), QRect(0, 600, 800, 50));
  EXPECT_EQ(view()->foldView()->geometry(), QRect(325, 0, 150, 50));
  EXPECT_TRUE(view()->foldView()->isVisible());
  const int tags[] = {kButtonMultitask, kButtonHome, kButtonBack, kButtonAnnotate};
  for (int i = 0; i < 4; ++i) {
    QToolButton* b = view()->buttonWithTag(tags[i]);
    ASSERT_NE(b, nullptr) << tags[i];
    EXPECT_EQ(b->geometry(), QRect(43 * i, 14, 22, 22));
    EXPECT_FALSE(b->icon().isNull()) << tags[i];
  }
  EXPECT_EQ(frame::AppDelegate::shareAppDelegate().showWindow(), w);
  EXPECT_EQ(info.rtspStatusType(), SessionStatusReverse);
}

// Beside the home window, also "Pivra Cast", the reverse window says whose screen it shows; each
// button of its bar tells what it does while the pointer rests on it, above the bar's bottom edge
// and inside the window.
TEST_F(WindowFixture, TheWindowIsTitledWithTheReceiversNameAndTheButtonsHaveHints) {
  // Without a device name the title is "Pivra Cast", as the test before this one expects.
  info.setDeviceName(std::string("Meeting room 3"));
  open();
  QWidget* w = controller->window();
  EXPECT_EQ(w->windowTitle(), QStringLiteral("Meeting room 3"));
  const struct {
    int tag;
    const char* hint;
  } buttons[] = {{kButtonMultitask, "reverseHintMultitask"},
                 {kButtonHome, "reverseHintHome"},
                 {kButtonBack, "reverseHintBack"},
                 {kButtonAnnotate, "reverseHintAnnotate"}};
  for (const auto& b : buttons) {
    SCOPED_TRACE(b.hint);
    QToolButton* button = view()->buttonWithTag(b.tag);
    ASSERT_NE(button, nullptr);
    // The enter event is made by hand, with the local, window and global position Qt asks for, so
    // the test does not depend on a real pointer.
    QEnterEvent enter(QPointF(5, 5), QPointF(5, 5), button->mapToGlobal(QPointF(5, 5)));
    QApplication::sendEvent(button, &enter);
    // One shared hint serves all the buttons, so the leave event at the end of each round must
    // hide it, or the next round's visibility check would prove nothing.
    views::Hover* hover = views::Hover::sharedManager();
    ASSERT_TRUE(hover->isVisible());
    EXPECT_EQ(hover->title()->text(), views::LocalizedQString(b.hint));
    // The check before this one would also pass if the lookup handed back the bare key on both
    // sides; this one catches a missing text.
    EXPECT_NE(hover->title()->text(), QString::fromLatin1(b.hint)) << "a text is shipped for it";
    const QRect shown(hover->mapTo(w, QPoint(0, 0)), hover->size());
    EXPECT_TRUE(QRect(QPoint(0, 0), w->size()).contains(shown)) << "cut by the window's edge";
    // The button's top is at 600 + 14 = 614 in the window, and QRect::bottom() is the hint's last
    // row, not the one after it.
    EXPECT_LE(shown.bottom(), button->mapTo(w, QPoint(0, 0)).y()) << "above the bar's button";
    QEvent leave(QEvent::Leave);
    QApplication::sendEvent(button, &leave);
    EXPECT_FALSE(hover->isVisible());
  }
}

TEST_F(WindowFixture, ButtonsAreHiddenWhenTheReceiverAllowsNoRemoteControl) {
  // Only the button group disappears; the bar itself stays, so the picture area keeps its height.
  info.setSeverControltype(4);
  open();
  EXPECT_FALSE(view()->foldView()->isVisible());
  EXPECT_TRUE(view()->bottomView()->isVisible());
}

TEST_F(WindowFixture, DecodedPictureIsDrawnFittedAboveTheBar) {
  open();
  auto s = test::encodeTestStream(640, 360, 3);
  play(s);
  // The width limits the scale: 800 / 640 = 1.25, so the picture is 360 * 1.25 = 450 high, and
  // (600 - 450) / 2 = 75 rows stay free above and below it.
  EXPECT_EQ(view()->pictureRect(), QRectF(0, 75, 800, 450));
  QImage shot = controller->window()->grab().toImage().convertToFormat(QImage::Format_ARGB32);
  // The pixel positions below are window coordinates, which holds only while the grab has one
  // pixel per window unit.
  ASSERT_EQ(shot.size(), QSize(800, 650));
  shot.save(QStringLiteral("reverse_window.png"));
  // Letterbox bars black, bottom bar white.
  EXPECT_EQ(QColor(shot.pixel(400, 30)), QColor(Qt::black));
  // The lower black band covers rows 525 to 599. The bar is then probed at x 20, well left of the
  // button group, which starts at 325.
  EXPECT_EQ(QColor(shot.pixel(400, 570)), QColor(Qt::black));
  EXPECT_EQ(QColor(shot.pixel(20, 625)), QColor(Qt::white));
  // The picture is the last one sent, scaled into 800 x 450.
  QImage picture = shot.copy(0, 75, 800, 450);
  // Pictures count from 0, so 2 is the last of the three sent; an earlier one still on screen
  // would have its white bar elsewhere.
  EXPECT_LT(test::meanDifferenceToSource(picture.constBits(), picture.bytesPerLine(), 800, 450, 2, 640, 360), 8.0);
  EXPECT_LT(test::meanDifferenceToSource(picture.constBits(), picture.bytesPerLine(), 800, 450, 2, 640, 360, true),
            8.0);
  // The white bar of the last picture sits at source x 80 to 111 (100 to 139 drawn), not at 0.
  auto near = [](QColor c, test::Rgb e) {
    // H.264 is lossy and scaling blends neighbouring pixels, so each channel may be off by less
    // than 30.
    return std::abs(c.red() - e.r) < 30 && std::abs(c.green() - e.g) < 30 && std::abs(c.blue() - e.b) < 30;
  };
  EXPECT_TRUE(near(QColor(picture.pixel(120, 250)), {235, 235, 235}));
  // Drawn (20, 250) is source (16, 200): left of the white bar and in the lower half. A 32 wide
  // bar at source x 0 would cover it.
  EXPECT_TRUE(near(QColor(picture.pixel(20, 250)), test::kQuadrants[2]));
}

TEST_F(WindowFixture, MouseScrollAndButtonsGoBackAsRemoteInput) {
  open();
  play(test::encodeTestStream(640, 360, 1));
  // (400, 300) from the top is window point (400, 350) from the bottom: the picture's middle.
  send(QEvent::MouseButtonPress, Qt::LeftButton, Qt::LeftButton, {400, 300});
  // The same move gives a drag here, with the left button held, and a plain move further down,
  // with none held.
  send(QEvent::MouseMove, Qt::NoButton, Qt::LeftButton, {400, 300});
  send(QEvent::MouseButtonRelease, Qt::LeftButton, Qt::NoButton, {400, 300});
  send(QEvent::MouseButtonPress, Qt::RightButton, Qt::RightButton, {400, 300});
  send(QEvent::MouseButtonRelease, Qt::RightButton, Qt::NoButton, {400, 300});
  send(QEvent::MouseMove, Qt::NoButton, Qt::NoButton, {0, 75});  // the picture's top left corner
  // Row 30 is above the picture, which starts at 75, so neither this press nor its release may
  // appear in the expected list.
  send(QEvent::MouseButtonPress, Qt::LeftButton, Qt::LeftButton, {400, 30});  // top bar: nothing
  send(QEvent::MouseButtonRelease, Qt::LeftButton, Qt::NoButton, {400, 30});
  // The empty point is the pixel delta; the angle delta of 120 is one notch of an ordinary wheel.
  QWheelEvent wheel({400, 300}, view()->mapToGlobal(QPointF(400, 300)), {}, {0, 120}, Qt::NoButton, Qt::NoModifier,
                    Qt::NoScrollPhase, false);
  QApplication::sendEvent(view(), &wheel);
  QTest::mouseClick(view()->buttonWithTag(kButtonHome), Qt::LeftButton);
  QTest::mouseClick(view()->buttonWithTag(kButtonMultitask), Qt::LeftButton);
  // The first byte tells mouse, scroll and bar button apart. The last four are x and y, high byte
  // first: 1920 / 800 = 2.4, so x is 400 * 2.4 = 960 (03 C0) and y is (300 - 75) * 2.4 = 540 (02
  // 1C).
  const std::vector<Bytes> expected = {
      {0x01, 0x00, 0x00, 0x00, 0x03, 0xC0, 0x02, 0x1C},  // left press
      {0x01, 0x00, 0x02, 0x00, 0x03, 0xC0, 0x02, 0x1C},  // left drag
      {0x01, 0x00, 0x01, 0x00, 0x03, 0xC0, 0x02, 0x1C},  // left release
      {0x01, 0x01, 0x00, 0x00, 0x03, 0xC0, 0x02, 0x1C},  // right press
      {0x01, 0x01, 0x01, 0x00, 0x03, 0xC0, 0x02, 0x1C},  // right release
      {0x01, 0x01, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00},  // move (as a right release)
      {0x02, 0x00, 0x00, 0x00, 0x03, 0xC0, 0x02, 0x1C},  // scroll
      {0x03, 0x03, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00},  // home
      {0x03, 0xBB, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00},  // multitask
  };
  EXPECT_EQ(port->messages(), expected);

  // After answer 4 nothing goes back.
  info.setSeverControltype(4);
  // The window was opened with control allowed, so this shows that the control type is looked at
  // for each input and not just at opening.
  send(QEvent::MouseButtonPress, Qt::LeftButton, Qt::LeftButton, {400, 300});
  QTest::mouseClick(view()->buttonWithTag(kButtonBack), Qt::LeftButton);
  EXPECT_EQ(port->messages().size(), expected.size());
}

TEST_F(WindowFixture, ResizingTheWindowMovesTheLetterbox) {
  open();
  play(test::encodeTestStream(640, 360, 1));
  EXPECT_DOUBLE_EQ(view()->core()->offset_y(), 75);
  controller->window()->resize(1000, 450);
  ASSERT_TRUE(test::runUntil([&] { return view()->width() == 1000; }));
  EXPECT_DOUBLE_EQ(view()->core()->offset_y(), 0);
  // Now the height limits the scale: 400 rows above the bar give a width of 400 * 640 / 360 =
  // 711.1, which leaves 144.4 on each side.
  EXPECT_DOUBLE_EQ(view()->core()->offset_x(), (1000 - 400 * (640.0 / 360)) * 0.5);
  EXPECT_EQ(view()->bottomView()->geometry(), QRect(0, 400, 1000, 50));
  EXPECT_EQ(view()->foldView()->x(), 425);
  EXPECT_EQ(view()->pictureRect().toRect(), QRect(144, 0, 711, 400));
}

TEST_F(WindowFixture, ClosingTheWindowEndsTheReverseCastAndGivesTheKeptWindowBack) {
  auto& delegate = frame::AppDelegate::shareAppDelegate();
  // The home window is shown first so that its hiding by open() can be observed.
  QWidget* home = delegate.rootViewController()->window();
  home->show();
  open();
  EXPECT_FALSE(home->isVisible());
  play(test::encodeTestStream(640, 360, 1));
  // Declared before the token, so the counter the observer writes to outlives it.
  int posted = 0;
  auto token = notify::NotificationCenter::defaultCenter().addObserver(
      kReverseWindowWillCloseNotification, [&](const notify::Notification&) { ++posted; });
  controller->window()->close();
  EXPECT_EQ(posted, 1);
  EXPECT_EQ(delegate.showWindow(), home);
  EXPECT_EQ(port->endActions, 1);
  EXPECT_EQ(ReverseScreenCore::current(), nullptr);
  EXPECT_EQ(VideoPlayer::sharedManager().displayLayer()->currentPicture(), nullptr);
  test::drainMainQueue();
  // The decoder's session is checked only after the queue has been drained, unlike the effects
  // above, which must be there as soon as close() returns. The controller still exists, so view()
  // stays valid.
  EXPECT_FALSE(view()->core()->h264Decoder()->hasSession());
}

TEST_F(WindowFixture, TheReceiverEndingTheCastClosesTheWindow) {
  open();
  int posted = 0;
  auto token = notify::NotificationCenter::defaultCenter().addObserver(
      kReverseWindowWillCloseNotification, [&](const notify::Notification&) { ++posted; });
  // This runs the block the window registered for the receiver's end. The similarly named
  // endActions counts the opposite direction, the ends the window itself asks for.
  port->endAction();
  ASSERT_TRUE(test::runUntil([&] { return !controller->window()->isVisible(); }));
  EXPECT_EQ(posted, 1);
  test::drainMainQueue();
  EXPECT_EQ(port->endActions, 0) << "the session manager ended the cast: the window's close ends nothing more";
  EXPECT_EQ(frame::AppDelegate::shareAppDelegate().showWindow(),
            frame::AppDelegate::shareAppDelegate().rootViewController()->window())
      << "the home window is the kept window again";
}

}  // namespace
}  // namespace pivra::reverse
