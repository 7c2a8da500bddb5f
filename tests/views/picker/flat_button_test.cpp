// The layer-drawn button: placement of icon and title, colours per state and their
// animations (on virtual time), and the press machine.
#include <gtest/gtest.h>

#include <QApplication>
#include <QPainter>
#include <QTest>
#include <QVBoxLayout>
#include <QWindow>

#include <chrono>

#include "support/manual_clock.h"
#include "views/FlatButton.h"
#include "views/core/controls/FlatButtonModel.h"
#include "views/views_test_window.h"

namespace pivra::views {
namespace {

using namespace std::chrono_literals;

// ---- placement ---------------------------------------------------------------------------

struct PlacementCase {
  ImagePosition position;
  double W, H, iw, ih, tw, th;
  // Empty for the positions where the placement returns no icon origin, which are NoImage and
  // ImageOverlaps.
  std::optional<Point> icon;
  Point title;
};

// Checks the pure geometry function without a widget. Free space along the main axis is split in
// three and rounded, while the other axis is centred: in the first row 100 - 16 - 40 leaves 44,
// and the icon's y is (30 - 16) / 2 = 7.
TEST(FlatButtonPlacement, TableOfImagePositions) {
  // An icon on the far side is measured from that edge: 100 - 16 - 15 = 69 for image-right and 80
  // - 16 - 16 = 48 for image-below. Without an icon origin the title is centred alone, and (101 -
  // 40) / 2 = 30.5 becomes 31.
  const PlacementCase cases[] = {
      // The worked example: hs = round(44 / 3) = 15.
      {ImagePosition::ImageLeft, 100, 30, 16, 16, 40, 17, Point{15, 7}, {54, 7}},
      // Halves round away from zero: (30 - 17) / 2 = 6.5 -> 7; title x of image-left not rounded.
      {ImagePosition::ImageLeft, 100.5, 30, 16, 16, 40, 17, Point{15, 7}, {54.5, 7}},
      {ImagePosition::ImageRight, 100, 30, 16, 16, 40, 17, Point{69, 7}, {2, 7}},
      // vs = round((80 - 33) / 3) = 16
      {ImagePosition::ImageBelow, 60, 80, 16, 16, 40, 17, Point{22, 48}, {10, 2}},
      {ImagePosition::ImageAbove, 60, 80, 16, 16, 40, 17, Point{22, 16}, {10, 61}},
      {ImagePosition::NoImage, 100, 30, 16, 16, 40, 17, std::nullopt, {30, 7}},
      {ImagePosition::ImageOverlaps, 101, 31, 16, 16, 40, 17, std::nullopt, {31, 7}},
  };
  for (const auto& c : cases) {
    // Names the failing row by its position's number, since both checks sit on the same lines for
    // all rows.
    SCOPED_TRACE(static_cast<int>(c.position));
    const TitleIconPlacement p = placeTitleAndIcon(c.position, c.W, c.H, c.iw, c.ih, c.tw, c.th);
    EXPECT_EQ(p.iconOrigin, c.icon);
    EXPECT_EQ(p.titleOrigin, c.title);
  }
}

TEST(FlatButtonPlacement, WidgetPlacesIconAndTitleOnResize) {
  QWidget host;
  host.resize(300, 100);
  auto* b = new FlatButton(QRect(0, 0, 100, 30), &host);
  QPixmap icon(16, 16);
  icon.fill(Qt::black);
  b->setImage(icon);
  b->setImagePosition(ImagePosition::ImageLeft);
  b->setTitle(QStringLiteral("Share"));
  host.show();  // a hidden widget gets its resizes when shown
  const QSizeF t = b->titleSize();
  // The title's size depends on the fonts of the machine, so the expected frames are computed from
  // the measured size instead of written down as numbers.
  const TitleIconPlacement want = placeTitleAndIcon(ImagePosition::ImageLeft, 100, 30, 16, 16, t.width(), t.height());
  EXPECT_EQ(b->iconFrame(), QRectF(want.iconOrigin->x, want.iconOrigin->y, 16, 16));
  EXPECT_EQ(b->titleFrame(), QRectF(QPointF(want.titleOrigin.x, want.titleOrigin.y), t));
  // The host is visible by now, so this resize is delivered at once and the new placement can be
  // read straight away.
  b->resize(200, 40);
  const TitleIconPlacement wider = placeTitleAndIcon(ImagePosition::ImageLeft, 200, 40, 16, 16, t.width(), t.height());
  EXPECT_EQ(b->iconFrame().topLeft(), QPointF(wider.iconOrigin->x, wider.iconOrigin->y));
}

TEST(FlatButtonPlacement, WithoutFontNoTitleIsShownAndItStaysWhereItWas) {
  QWidget host;
  auto* b = new FlatButton(QRect(0, 0, 100, 30), &host);
  b->setTitle(QStringLiteral("Before"));
  // Recorded while the button still has a font; without one, neither a new title nor a new size
  // may move the frame or replace the shown text.
  const QRectF before = b->titleFrame();
  b->setTitleFont(std::nullopt);
  b->setTitle(QStringLiteral("A much longer title than before"));
  b->resize(180, 60);
  EXPECT_EQ(b->shownTitle(), QStringLiteral("Before"));
  EXPECT_EQ(b->titleFrame(), before);
}

// ---- colours -----------------------------------------------------------------------------

TEST(FlatButtonColours, StateColourSetsForPlainAndAlternateIconsAndGlow) {
  const FlatButtonColors c;
  // After the colours come the active state and whether there is an alternate image, then glow
  // radius and opacity, then the durations for turning on and off. The returned duration is the
  // one for the state being entered: 0.1 for off, 0 for on.
  auto off = stateColorSet(c, false, false, 0, 0, 0, 0.1);
  EXPECT_EQ(off.background, kWhiteColor);
  EXPECT_EQ(off.border, kDarkGrayColor);
  EXPECT_EQ(off.icon, kGrayColor);
  EXPECT_EQ(off.title, kGrayColor);
  EXPECT_EQ(off.duration, 0.1);
  // No value means that the glow is left alone, which differs from a clear glow.
  EXPECT_EQ(off.glow, std::nullopt);
  auto on = stateColorSet(c, true, false, 0, 0, 0, 0.1);
  EXPECT_EQ(on.border, kWhiteColor);
  EXPECT_EQ(on.icon, kBlackColor);
  EXPECT_EQ(on.duration, 0);
  // Alternate image: the plain icon fades out, the alternate takes the active icon colour.
  auto altOn = stateColorSet(c, true, true, 0, 0, 0, 0.1);
  EXPECT_EQ(altOn.icon, kClearColor);
  EXPECT_EQ(altOn.alternateIcon, kBlackColor);
  auto altOff = stateColorSet(c, false, true, 0, 0, 0, 0.1);
  EXPECT_EQ(altOff.icon, kGrayColor);
  EXPECT_EQ(altOff.alternateIcon, kClearColor);
  // Glow only with both radius and opacity above 0.
  EXPECT_EQ(stateColorSet(c, true, false, 3, 0, 0, 0.1).glow, std::nullopt);
  EXPECT_EQ(stateColorSet(c, true, false, 0, 0.5, 0, 0.1).glow, std::nullopt);
  EXPECT_EQ(stateColorSet(c, true, false, 3, 0.5, 0, 0.1).glow, std::optional<Color>(kBlackColor));
  // With glow in use, the inactive state asks for a clear colour instead of no value, so that a
  // glow already showing fades out.
  EXPECT_EQ(stateColorSet(c, false, false, 3, 0.5, 0, 0.1).glow, std::optional<Color>(kClearColor));
}

// Shows a button at (20, 20) in a host and feeds it hand-made mouse events, counting its clicks.
// Animations move only when a test advances the clock, so colours halfway through can be checked
// exactly.
class FlatButtonWidget : public ::testing::Test {
 protected:
  FlatButtonWidget() {
    host.resize(300, 120);
    button = new FlatButton(QRect(20, 20, 100, 30), &host);
    button->setTitle(QStringLiteral("Share"));
    QObject::connect(button, &FlatButton::clicked, [this](FlatButton* sender) {
      ++fired;
      lastSender = sender;
    });
    host.show();
  }
  // Sends the event to the button itself, without the window's search for the widget under the
  // pointer, so positions outside the button can be delivered too.
  void send(QEvent::Type type, QPoint pos, Qt::MouseButtons buttons) {
    // Follows Qt's convention: a move names no changed button, and the last set holds the buttons
    // down after the event. It therefore contains the left button during a drag and is empty on
    // release.
    QMouseEvent e(type, QPointF(pos), button->mapToGlobal(QPointF(pos)),
                  type == QEvent::MouseMove ? Qt::NoButton : Qt::LeftButton, buttons, Qt::NoModifier);
    QApplication::sendEvent(button, &e);
  }
  // The default point is the centre of the 100 x 30 button, in the button's own coordinates.
  void press(QPoint p = {50, 15}) { send(QEvent::MouseButtonPress, p, Qt::LeftButton); }
  void move(QPoint p) { send(QEvent::MouseMove, p, Qt::LeftButton); }
  void release(QPoint p = {50, 15}) { send(QEvent::MouseButtonRelease, p, Qt::NoButton); }

  // Declared before host so that virtual time is in force before the button is built and until
  // after it is destroyed.
  test::ManualClockScope clock;
  QWidget host;
  // Owned by host.
  FlatButton* button = nullptr;
  int fired = 0;
  FlatButton* lastSender = nullptr;
};

TEST_F(FlatButtonWidget, NewButtonHasTheDefaults) {
  EXPECT_TRUE(button->momentary());
  EXPECT_EQ(button->cornerRadius(), 4);
  EXPECT_EQ(button->borderWidth(), 1);
  EXPECT_EQ(button->onAnimationDuration(), 0);
  EXPECT_EQ(button->offAnimationDuration(), 0.1);
  EXPECT_EQ(button->glowRadius(), 0);
  EXPECT_EQ(button->glowOpacity(), 0.f);
  EXPECT_EQ(button->state(), 0);
  EXPECT_EQ(button->layerColor(FlatButton::BorderLayer), QColor::fromRgbF(1 / 3.f, 1 / 3.f, 1 / 3.f, 1));
  EXPECT_EQ(button->layerColor(FlatButton::BackgroundLayer), QColor(Qt::white));
  EXPECT_EQ(button->layerColor(FlatButton::IconLayer), QColor::fromRgbF(0.5f, 0.5f, 0.5f, 1));
  EXPECT_EQ(button->titleColor(), QColor::fromRgbF(0.5f, 0.5f, 0.5f, 1));
  // Setting the title and showing the window put the initial colours in place without animating
  // them.
  EXPECT_EQ(button->animationsStarted(), 0);
}

TEST_F(FlatButtonWidget, PressTurnsActiveAtOnceReleaseFadesBackOverATenthAndFiresOnce) {
  press();
  EXPECT_EQ(button->state(), 1);
  // presentedColor() is what is on screen at this moment, while layerColor() is the colour a layer
  // is heading for. With an on duration of 0 the two agree right after a press.
  EXPECT_EQ(button->presentedColor(FlatButton::BorderLayer), QColor(Qt::white));
  EXPECT_EQ(button->presentedColor(FlatButton::IconLayer), QColor(Qt::black));
  EXPECT_FALSE(button->isAnimating(FlatButton::BorderLayer));
  EXPECT_EQ(fired, 0) << "the action waits for the release";

  release();
  EXPECT_EQ(fired, 1);
  EXPECT_EQ(lastSender, button);
  EXPECT_EQ(button->state(), 0);
  EXPECT_EQ(button->animationDuration(FlatButton::BorderLayer), std::optional<double>(0.1));
  EXPECT_TRUE(button->isAnimating(FlatButton::IconLayer));
  // Halfway through the 0.1 s fade the icon is halfway from black to the grey of 0.5, so 0.25. The
  // tolerance absorbs the rounding to stored colour steps.
  clock.advance(50ms);
  const QColor mid = button->presentedColor(FlatButton::IconLayer);  // black -> grey, halfway
  EXPECT_NEAR(mid.redF(), 0.25, 0.02);
  // Now 110 ms have passed, beyond the 100 ms of the fade, so the final colours must be reached
  // exactly and the animation be gone.
  clock.advance(60ms);
  EXPECT_FALSE(button->isAnimating(FlatButton::IconLayer));
  EXPECT_EQ(button->presentedColor(FlatButton::IconLayer), QColor::fromRgbF(0.5f, 0.5f, 0.5f, 1));
  EXPECT_EQ(button->presentedColor(FlatButton::BorderLayer), QColor::fromRgbF(1 / 3.f, 1 / 3.f, 1 / 3.f, 1));
}

TEST_F(FlatButtonWidget, SettingTheColourAlreadyShownStartsNoAnimation) {
  const int before = button->animationsStarted();
  button->setBorderColor(button->borderColor());
  // White is already the default background, so this is no change either.
  button->setButtonColor(QColor(Qt::white));
  EXPECT_EQ(button->animationsStarted(), before);
  button->setBorderColor(QColor(Qt::red));
  EXPECT_EQ(button->animationsStarted(), before + 1);
  EXPECT_EQ(button->layerColor(FlatButton::BorderLayer), QColor(Qt::red));
}

TEST_F(FlatButtonWidget, APressDraggedOffTheButtonFiresNothing) {
  press();
  move({60, 20});  // still inside
  EXPECT_EQ(button->state(), 1);
  // x = 150 lies beyond the button's width of 100. The button has to notice this from the move
  // itself, as the fixture sends no separate leave event.
  move({150, 15});  // left the button
  EXPECT_EQ(button->state(), 0) << "the state flips back when the pointer leaves";
  move({50, 15});  // coming back does not revive the abandoned press
  EXPECT_EQ(button->state(), 0);
  // The release is inside again, yet the press was given up on leaving, so position alone does not
  // decide whether the action fires.
  release({50, 15});
  EXPECT_EQ(fired, 0);
}

// Repeats the drag with events sent to the window, where Qt itself picks the receiver and keeps
// delivering to the pressed widget while the button is held.
TEST_F(FlatButtonWidget, DragOffThroughTheWindowFiresNothingAndAClickThroughItFiresOnce) {
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&host));
  QWindow* w = host.windowHandle();
  // The button lies at (20, 20, 100, 30) in the host.
  QTest::mousePress(w, Qt::LeftButton, Qt::NoModifier, QPoint(60, 35));
  EXPECT_EQ(button->state(), 1);
  QTest::mouseMove(w, QPoint(200, 90));
  QTest::mouseRelease(w, Qt::LeftButton, Qt::NoModifier, QPoint(200, 90));
  EXPECT_EQ(fired, 0);
  EXPECT_EQ(button->state(), 0);
  // The abandoned drag must leave nothing behind: the next complete click works and fires once.
  QTest::mouseClick(w, Qt::LeftButton, Qt::NoModifier, QPoint(60, 35));
  EXPECT_EQ(fired, 1);
}

TEST_F(FlatButtonWidget, AReleaseOutsideFiresNothingEvenWhenTheLeavingWasNotSeen) {
  press();
  // No move came before this, so the release has to check its own position and still bring the
  // state back.
  release({-5, 40});
  EXPECT_EQ(fired, 0);
  EXPECT_EQ(button->state(), 0);
  EXPECT_FALSE(button->isPressed());
}

// A non-momentary button keeps its new state after the release. The first click takes it from 0 to
// 1 and the second back to 0, and the action fires both times.
TEST_F(FlatButtonWidget, NonMomentaryClickedTwiceIsBackAndFiredTwice) {
  button->setMomentary(false);
  press();
  release();
  EXPECT_EQ(button->state(), 1);
  EXPECT_EQ(button->layerColor(FlatButton::IconLayer), QColor(Qt::black));
  press();
  release();
  EXPECT_EQ(button->state(), 0);
  EXPECT_EQ(fired, 2);
}

TEST_F(FlatButtonWidget, DisabledIsHalfTransparentAndClicksReachTheViewBeneath) {
  auto* beneath = new test::EventCounter(&host);
  beneath->setGeometry(0, 0, 300, 120);
  // New children are stacked on top, so the counter has to go beneath the button. It also needs
  // its own show(), because the host was already visible when it was added.
  beneath->lower();
  beneath->show();
  button->setEnabled(false);
  EXPECT_EQ(button->alphaValue(), 0.5);
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&host));
  // Through the window, so the click goes to whatever widget lies under the point.
  QTest::mouseClick(host.windowHandle(), Qt::LeftButton, Qt::NoModifier, QPoint(50, 30));
  EXPECT_EQ(fired, 0);
  EXPECT_EQ(beneath->presses, 1);
  EXPECT_EQ(button->state(), 0);
  button->setEnabled(true);
  EXPECT_EQ(button->alphaValue(), 1.0);
  QTest::mouseClick(host.windowHandle(), Qt::LeftButton, Qt::NoModifier, QPoint(50, 30));
  EXPECT_EQ(fired, 1);
  // Still 1: the enabled button takes the second click itself and passes nothing to the view
  // beneath.
  EXPECT_EQ(beneath->presses, 1);
}

TEST_F(FlatButtonWidget, GlowTakesTheActiveIconColourOnlyWithRadiusAndOpacity) {
  // A radius alone is not enough. The opacity is still 0, so the press and release below must
  // leave the shadow layer without any animation.
  button->setGlowRadius(6);
  press();
  release();
  EXPECT_EQ(button->animationDuration(FlatButton::ShadowLayer), std::nullopt) << "opacity 0: never animated";
  button->setGlowOpacity(0.8f);
  button->setActiveIconColor(QColor(0, 120, 255));
  press();
  // The glow uses the active icon colour set just above and has no colour setting of its own here.
  EXPECT_EQ(button->layerColor(FlatButton::ShadowLayer), QColor(0, 120, 255));
  release();
  EXPECT_EQ(button->layerColor(FlatButton::ShadowLayer), QColor(Qt::transparent));
}

TEST_F(FlatButtonWidget, AlternateIconCrossFadesWithThePlainOne) {
  QPixmap a(16, 16), b(16, 16);
  a.fill(Qt::black);
  b.fill(Qt::black);
  button->setImage(a);
  button->setAlternateImage(b);
  button->setImagePosition(ImagePosition::ImageLeft);
  press();
  EXPECT_EQ(button->layerColor(FlatButton::IconLayer), QColor(Qt::transparent));
  EXPECT_EQ(button->layerColor(FlatButton::AlternateIconLayer), QColor(Qt::black));
  // Both icons share one frame, so one fades into the other without a shift.
  EXPECT_EQ(button->alternateIconFrame(), button->iconFrame());
  release();
  EXPECT_EQ(button->layerColor(FlatButton::IconLayer), QColor::fromRgbF(0.5f, 0.5f, 0.5f, 1));
  EXPECT_EQ(button->layerColor(FlatButton::AlternateIconLayer), QColor(Qt::transparent));
}

// ---- press machine -----------------------------------------------------------------------

TEST(FlatButtonPressMachine, SequencesOfEvents) {
  // UpIn and UpOut are releases inside and outside the button; they become the flag passed to
  // mouseUp().
  enum Ev { Down, Exit, Enter, UpIn, UpOut };
  struct Case {
    const char* name;
    bool momentary;
    std::vector<Ev> events;
    int fires;
    int finalState;
  };
  const Case cases[] = {
      {"click", true, {Down, UpIn}, 1, 0},
      {"press exit release", true, {Down, Exit, UpIn}, 0, 0},
      {"press exit enter release", true, {Down, Exit, Enter, UpIn}, 0, 0},
      {"release outside", true, {Down, UpOut}, 0, 0},
      {"hover only", true, {Enter, Exit, UpIn}, 0, 0},
      {"toggle", false, {Down, UpIn}, 1, 1},
      {"toggle twice", false, {Down, UpIn, Down, UpIn}, 2, 0},
      {"toggle abandoned", false, {Down, Exit, UpIn}, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new machine for each row, so no state carries over from the sequence before.
    FlatButtonPress m;
    m.setMomentary(c.momentary);
    int fires = 0;
    for (Ev e : c.events) {
      FlatButtonPress::Effect r;
      switch (e) {
        case Down: r = m.mouseDown(true); break;
        case Exit: r = m.mouseExited(); break;
        case Enter: r = m.mouseEntered(); break;
        case UpIn: r = m.mouseUp(true); break;
        case UpOut: r = m.mouseUp(false); break;
      }
      // The flag counts as 0 or 1, so the sum also reveals an action that fires twice for one
      // click.
      fires += r.fire;
    }
    EXPECT_EQ(fires, c.fires);
    EXPECT_EQ(m.state(), c.finalState);
  }
  FlatButtonPress disabled;
  // The false says that the button is disabled. Such a press changes nothing, and because it was
  // not accepted the release that follows has nothing to fire.
  EXPECT_FALSE(disabled.mouseDown(false).stateChanged);
  EXPECT_FALSE(disabled.mouseUp(true).fire);
}

// ---- screenshot ------------------------------------------------------------------------

TEST(FlatButtonScreenshot, StatesSideBySide) {
  // Comes before the widgets so that the fades started by the setters below run on virtual time.
  test::ManualClockScope clock;
  QWidget sheet;
  sheet.resize(600, 140);
  sheet.setAutoFillBackground(true);
  QPalette pal = sheet.palette();
  pal.setColor(QPalette::Window, QColor(241, 243, 245));
  sheet.setPalette(pal);
  QPixmap icon(16, 16);
  // A new pixmap has undefined content, so it is cleared first. What is not painted then stays
  // transparent around the disc.
  icon.fill(Qt::transparent);
  {
    // The inner block ends the painter before the pixmap is handed to the buttons; a pixmap should
    // not be copied while it is being painted on.
    QPainter p(&icon);
    p.setRenderHint(QPainter::Antialiasing);
    p.setBrush(Qt::black);
    p.setPen(Qt::NoPen);
    p.drawEllipse(QRectF(2, 2, 12, 12));
  }
  // The sheet is each button's parent and deletes it.
  auto make = [&](int x, int y, const QString& title) {
    auto* b = new FlatButton(QRect(x, y, 120, 36), &sheet);
    b->setImage(icon);
    b->setImagePosition(ImagePosition::ImageLeft);
    b->setTitle(title);
    return b;
  };
  auto* normal = make(20, 20, QStringLiteral("Normal"));
  auto* pressed = make(160, 20, QStringLiteral("Pressed"));
  // Sets the state directly, so the button stays active for the picture without a press being
  // held.
  pressed->switchState(1);
  make(300, 20, QStringLiteral("Disabled"))->setEnabled(false);
  auto* glow = make(440, 20, QStringLiteral("Glow"));
  glow->setGlowRadius(8);
  glow->setGlowOpacity(0.9f);
  glow->setActiveIconColor(QColor(0, 122, 255));
  glow->setActiveBorderColor(QColor(0, 122, 255));
  glow->switchState(1);
  auto* above = new FlatButton(QRect(20, 70, 120, 60), &sheet);
  above->setImage(icon);
  above->setImagePosition(ImagePosition::ImageAbove);
  above->setTitle(QStringLiteral("Above"));
  auto* styled = make(160, 80, QStringLiteral("Blue"));
  styled->setButtonColor(QColor(0, 122, 255));
  styled->setTextColor(Qt::white);
  styled->setIconColor(Qt::white);
  styled->setBorderColor(QColor(0, 122, 255));
  // Longer than the 0.1 s off fade, so the picture shows final colours and not a moment in
  // between.
  clock.advance(200ms);
  sheet.show();
  const QImage shot = sheet.grab().toImage();
  ASSERT_TRUE(shot.save(QStringLiteral("flat_button_states.png")));
  // The pressed button's icon is black, the normal one's grey.
  const QColor normalIcon = shot.pixelColor(normal->mapTo(&sheet, normal->iconFrame().center().toPoint()));
  // The icon's centre is in the button's coordinates and is moved to those of the sheet before the
  // pixel is read. The disc covers that point.
  const QColor pressedIcon = shot.pixelColor(pressed->mapTo(&sheet, pressed->iconFrame().center().toPoint()));
  // The disc is painted black in the pixmap, so a grey pixel proves that the layer's colour is
  // applied to it. Grey of 0.5 is about 128 of 255, which leaves both limits room.
  EXPECT_GT(normalIcon.red(), 100);
  EXPECT_LT(pressedIcon.red(), 40);
}

}  // namespace
}  // namespace pivra::views
