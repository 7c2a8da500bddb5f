// Loading overlay, toasts, click blocker and tooltip over a real (offscreen) window.
#include <gtest/gtest.h>

#include <QImage>
#include <QPushButton>
#include <QTest>

#include <thread>

#include "support/capture_sink.h"
#include "support/manual_clock.h"
#include "support/test_main_loop.h"
#include "views/BlockingEventsView.h"
#include "views/Hover.h"
#include "views/LoadingView.h"
#include "views/NSLabel.h"
#include "views/OverlayWindow.h"
#include "views/QtOverlayService.h"
#include "views/ToastHUD.h"
#include "views/core/OverlayService.h"
#include "views_test_window.h"

using namespace pivra;
using namespace pivra::views;
using namespace std::chrono_literals;

namespace {

// Records the answers a finish block receives, in order: false for a click that cancels, true for
// a hide. The block holds a pointer to the log, so the log must outlive every call of it,
// including a later hide.
struct BlockLog {
  std::vector<bool> calls;
  LoadingFinishBlock block() {
    return [this](bool finished) { calls.push_back(finished); };
  }
};

// The loading view is one shared instance, so its shown state and stored block carry over from
// test to test unless they are reset. The fixture also keeps a sample window for the overlay to
// cover.
class LoadingViewTest : public ::testing::Test {
 protected:
  void TearDown() override {
    // The test's locals are gone by now, and a hide calls whichever block is stored. The bare show
    // therefore has to come first; it replaces the block without calling it. Both calls are
    // queued, and the drain runs them while the window still exists.
    LoadingView::show(nullptr);  // drop blocks that point into this test
    LoadingView::hide();
    test::drainMainQueue();
  }
  // Showing is carried out from the main queue, so the state is polled while the loop runs instead
  // of being read right after the call.
  static bool waitShown(bool shown) {
    return test::runUntil([&] { return LoadingView::sharedIntance()->isShown() == shown; });
  }
  test::SampleWindow sample;
};

TEST_F(LoadingViewTest, CoversTheHostAndCentresTheBox) {
  LoadingView::show(nullptr);
  ASSERT_TRUE(waitShown(true));
  LoadingView* v = LoadingView::sharedIntance();
  EXPECT_EQ(v->parentWidget(), sample.window.get());
  EXPECT_EQ(v->geometry(), QRect(0, 0, 500, 400));
  // The box is centred: (500 - 71) / 2 = 214.5 and (400 - 71) / 2 = 164.5. For the image, 34 high
  // and 18 above the bottom edge, 71 - 18 - 34 leaves 19 above it.
  EXPECT_EQ(v->bgViewFrame(), QRectF(214.5, 164.5, 71, 71));
  // (18, 18) from the box's bottom-left is 19 from its top.
  EXPECT_EQ(v->loadingImageFrame(), QRectF(214.5 + 18, 164.5 + 19, 34, 34));
  EXPECT_FALSE(v->loadingImage().isNull());
  // The overlay lies above everything else in the window.
  EXPECT_EQ(sample.window->childAt(250, 200), v);
  // It keeps the size it was shown at.
  sample.window->resize(600, 500);
  // Lets the window's resize be fully handled first, so an overlay that followed it would show the
  // new size by now.
  QCoreApplication::processEvents();
  EXPECT_EQ(v->geometry(), QRect(0, 0, 500, 400));
}

TEST_F(LoadingViewTest, WithATextTheBoxSaysWhatItWaitsForAndThatAClickCancels) {
  BlockLog log;
  // Through the service, as the session channel shows it; a name's line break stays one line.
  installQtOverlayService();
  overlayService()->showLoadingWithText("Reconnecting to Room\n1…", log.block());
  ASSERT_TRUE(waitShown(true));
  LoadingView* v = LoadingView::sharedIntance();
  EXPECT_EQ(v->text(), QStringLiteral("Reconnecting to Room 1…"));
  // The shown text is what fits after eliding; for this short text nothing is cut.
  EXPECT_EQ(v->shownText(), v->text());
  EXPECT_FALSE(v->cancelText().isEmpty());
  // These rectangles are in the overlay's coordinates. The overlay fills the window from (0, 0),
  // so they can be used unchanged for the window's picture and for clicks.
  const QRectF box = v->bgViewFrame(), image = v->loadingImageFrame(), text = v->textFrame(), cancel = v->cancelFrame();
  EXPECT_GT(box.width(), 71) << "wide enough for the text";
  EXPECT_GT(box.height(), 71);
  EXPECT_DOUBLE_EQ(box.center().x(), 250);
  EXPECT_DOUBLE_EQ(box.center().y(), 200);
  EXPECT_NEAR(image.center().x(), 250, 1) << "the image above the text, across the middle";
  EXPECT_GE(text.top(), image.bottom());
  EXPECT_GE(cancel.top(), text.bottom());
  EXPECT_TRUE(box.contains(cancel));
  // Drawn: the text's dark ink and the cancel's blue, in their lines.
  const QImage shot = sample.window->grab().toImage();
  // Stops at the first matching pixel. One is enough, since the box behind both texts is white and
  // smoothing leaves few pixels in the pure text colour.
  auto has = [&](const QRectF& r, auto match) {
    for (int y = int(r.top()); y < int(r.bottom()); ++y)
      for (int x = int(r.left()); x < int(r.right()); ++x)
        if (match(shot.pixelColor(x, y))) return true;
    return false;
  };
  EXPECT_TRUE(has(text, [](QColor c) { return c.lightness() < 110; })) << "no text drawn";
  EXPECT_TRUE(has(cancel, [](QColor c) { return c.blue() > 200 && c.red() < 140; })) << "no cancel drawn";

  // A receiver's name longer than the window: elided, the box inside the window.
  overlayService()->showLoadingWithText("Reconnecting to " + std::string(400, 'W'), log.block());
  // The overlay is already shown, so waiting for that state would return before the new text has
  // arrived. Draining the queue makes sure the second show has run.
  test::drainMainQueue();
  // 400 wide letters cannot fit across 500 pixels, so the drawn text is shorter while the full
  // text stays available.
  EXPECT_LT(v->shownText().size(), v->text().size());
  EXPECT_GE(v->bgViewFrame().left(), 0);
  EXPECT_LE(v->bgViewFrame().right(), 500);

  // A click on the cancel gives NO; a bare show afterwards has no text left.
  QTest::mouseClick(sample.window->windowHandle(), Qt::LeftButton, {}, v->cancelFrame().center().toPoint());
  EXPECT_EQ(log.calls, std::vector<bool>{false});
  LoadingView::show(nullptr);
  ASSERT_TRUE(waitShown(true));
  EXPECT_TRUE(v->text().isEmpty());
  // Without a text the box goes back to the plain 71 x 71 one, so no size is left over from the
  // text before.
  EXPECT_EQ(v->bgViewFrame(), QRectF(214.5, 164.5, 71, 71));
  // The installed service is global and would otherwise stay in place for the tests that follow.
  setOverlayService(nullptr);
}

TEST_F(LoadingViewTest, AClickAnywhereGivesNoOnceAndReachesNothingBelow) {
  struct Case {
    const char* where;
    QPoint point;
  } cases[] = {{"dimmed area over a view", {60, 300}}, {"white box", {250, 200}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.where);
    // The view still holds the first case's block after its log is gone. The second case's show
    // replaces that block before anything can call it.
    BlockLog log;
    // One window serves both cases, so the counts start again at zero.
    sample.below->presses = sample.below->releases = 0;
    LoadingView::show(log.block());
    ASSERT_TRUE(waitShown(true));
    // The first point must really lie over the counting widget, or its zero presses would prove
    // nothing.
    ASSERT_TRUE(sample.below->geometry().contains(QPoint(60, 300)));
    // Sent to the native window, not to a widget, so Qt itself picks the receiver by what lies on
    // top at that point.
    QTest::mouseClick(sample.window->windowHandle(), Qt::LeftButton, {}, c.point);
    EXPECT_EQ(log.calls, std::vector<bool>{false});
    // Checked without draining the queue: a click takes the overlay away at once, unlike a call to
    // hide.
    EXPECT_FALSE(LoadingView::sharedIntance()->isShown());
    EXPECT_EQ(sample.below->presses, 0);
    EXPECT_EQ(sample.below->releases, 0);
    // The block stays stored: a later hide calls it again, with YES.
    LoadingView::hide();
    test::drainMainQueue();
    EXPECT_EQ(log.calls, (std::vector<bool>{false, true}));
  }
  // With the overlay gone the view below gets the click again.
  QTest::mouseClick(sample.window->windowHandle(), Qt::LeftButton, {}, QPoint(60, 300));
  EXPECT_EQ(sample.below->presses, 1);
}

// All three calls are queued before any of them runs, and the drain then takes them in order. The
// second show replaces the first block silently, so the first caller is never told that it
// finished.
TEST_F(LoadingViewTest, TwoShowsThenHideRunOnlyTheSecondBlock) {
  BlockLog first, second;
  LoadingView::show(first.block());
  LoadingView::show(second.block());
  LoadingView::hide();
  test::drainMainQueue();
  EXPECT_TRUE(first.calls.empty());
  EXPECT_EQ(second.calls, std::vector<bool>{true});
  EXPECT_FALSE(LoadingView::sharedIntance()->isShown());
}

TEST_F(LoadingViewTest, ShowAndHideFromAnotherThreadRunInOrderOnTheMainThread) {
  BlockLog log;
  std::thread::id ranOn;
  std::vector<bool> seenShown;
  LoadingFinishBlock block = [&](bool finished) {
    ranOn = std::this_thread::get_id();
    log.calls.push_back(finished);
  };
  std::thread worker([&] {
    LoadingView::show(block);
    // Queued between the show and the hide, this probe sees the state in between. It would record
    // false if the hide overtook it or the show came late.
    dispatch::mainQueue()->async([&] { seenShown.push_back(LoadingView::sharedIntance()->isShown()); });
    LoadingView::hide();
  });
  worker.join();
  // The join only proves that the calls were queued; they run once this thread's loop does. The
  // worker's closures refer to locals here, so the queue has to be emptied before the test
  // returns.
  ASSERT_TRUE(test::runUntil([&] { return !log.calls.empty(); }));
  test::drainMainQueue();
  EXPECT_EQ(seenShown, std::vector<bool>{true});
  EXPECT_EQ(log.calls, std::vector<bool>{true});
  EXPECT_EQ(ranOn, std::this_thread::get_id());
  EXPECT_FALSE(LoadingView::sharedIntance()->isShown());
}

TEST_F(LoadingViewTest, TheImageStopsTurningAfterFortySecondsAndTheOverlayStays) {
  test::ManualClockScope clock;
  LoadingView::show(nullptr);
  ASSERT_TRUE(waitShown(true));
  LoadingView* v = LoadingView::sharedIntance();
  EXPECT_TRUE(v->isTurning());
  clock.advance(100ms);
  // A quarter turn in 100 ms, so a full turn takes 400 ms.
  EXPECT_NEAR(v->rotation(), M_PI / 2, 1e-3);
  // The clock now stands at 39.1 s and the next step takes it to 40.1 s, past the limit. After 20
  // s more the overlay is still there, with the image back at its upright angle.
  clock.advance(39s);
  EXPECT_TRUE(v->isTurning());
  clock.advance(1s);
  EXPECT_FALSE(v->isTurning());
  clock.advance(20s);
  EXPECT_TRUE(v->isShown());
  EXPECT_EQ(v->rotation(), 0);
}

// A plain test without the fixture, whose sample window would register itself as the kept one. The
// block is stored even though nothing could be shown, so a caller waiting for its answer still
// gets it from the hide.
TEST(LoadingViewHost, WithoutAKeptWindowNothingIsShownAndHideStillCallsTheBlock) {
  test::CaptureSink sink;
  frame::AppDelegate::shareAppDelegate().setShowWindow(nullptr);
  BlockLog log;
  LoadingView::show(log.block());
  test::drainMainQueue();
  EXPECT_FALSE(LoadingView::sharedIntance()->isShown());
  EXPECT_TRUE(sink.contains("no kept window"));
  LoadingView::hide();
  test::drainMainQueue();
  EXPECT_EQ(log.calls, std::vector<bool>{true});
  // Replaces the stored block, which points to the log of this test. With no kept window nothing
  // appears.
  LoadingView::show(nullptr);
  test::drainMainQueue();
}

TEST(LoadingViewHost, AKeptWindowDeletedUnderTheOverlayTakesItAlongSafely) {
  {
    test::SampleWindow sample;
    LoadingView::show(nullptr);
    ASSERT_TRUE(test::runUntil([] { return LoadingView::sharedIntance()->isShown(); }));
  }  // the window (and the overlay in it) is deleted here
  // From here the shared view has to be asked for again; a pointer kept from inside the scope
  // would refer to the deleted overlay.
  EXPECT_EQ(frame::AppDelegate::shareAppDelegate().showWindow(), nullptr);
  test::SampleWindow next;
  LoadingView::show(nullptr);
  ASSERT_TRUE(test::runUntil([] { return LoadingView::sharedIntance()->isShown(); }));
  EXPECT_EQ(LoadingView::sharedIntance()->parentWidget(), next.window.get());
  LoadingView::hide();
  test::drainMainQueue();
}

// ---- toasts ---------------------------------------------------------------------------------

TEST(ToastHUDTest, TwoToastsOneSecondApartShareOneViewAndAreGoneAtTwoSeconds) {
  test::ManualClockScope clock;
  test::SampleWindow sample;
  ToastHUD::showInfoMessage(QStringLiteral("Receiver busy"));
  // Read without running the loop: on the main thread a toast appears at once, while the loading
  // view goes through the queue.
  ToastHUD* first = ToastHUD::toastOn(sample.window.get());
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first->labelText(), QStringLiteral("Receiver busy"));
  clock.advance(1s);
  // At 1 s the shared view takes the new text, but the first toast's hide stays due at 2 s and
  // removes it then. The second message is thus visible for one second only.
  ToastHUD::showErrorMessage(QStringLiteral("Could not connect"));
  EXPECT_EQ(ToastHUD::toastOn(sample.window.get()), first);
  EXPECT_EQ(first->labelText(), QStringLiteral("Could not connect"));
  clock.advance(999ms);
  EXPECT_NE(ToastHUD::toastOn(sample.window.get()), nullptr);
  clock.advance(1ms);
  EXPECT_EQ(ToastHUD::toastOn(sample.window.get()), nullptr);
  // A toast shown later is a new one and gets its own 2 s; the old pending hides do nothing.
  clock.advance(500ms);
  ToastHUD::showInfoMessage(QStringLiteral("Uploaded"));
  ASSERT_NE(ToastHUD::toastOn(sample.window.get()), nullptr);
  // The second message has 17 characters, 2.02 s, so its own hide is due at 3.02 s. That falls
  // within this step, which runs from 2.5 s to 4.4 s, and must not touch the new toast.
  clock.advance(1900ms);
  EXPECT_NE(ToastHUD::toastOn(sample.window.get()), nullptr);
  clock.advance(100ms);
  EXPECT_EQ(ToastHUD::toastOn(sample.window.get()), nullptr);
  // Lets whatever is still pending fire while the window exists.
  clock.advance(40s);
}

// A toast stays as long as its text takes to read: 1 s and 60 ms a character, 2 s at least (a
// word or two), 6 s at most (a paragraph).
TEST(ToastHUDTest, AToastStaysUntilItsTextCanBeRead) {
  struct Case {
    int characters;
    std::chrono::milliseconds shown;
  };
  // 5 characters give 1300 ms, raised to 2000; 60 give 1000 + 3600 = 4600; 75 give 5500; 200 would
  // give 13000 and are held at 6000. Counting UTF-8 bytes instead would triple the length and push
  // the 60 to the upper limit.
  for (const Case c : {Case{5, 2000ms}, Case{60, 4600ms}, Case{75, 5500ms}, Case{200, 6000ms}}) {
    SCOPED_TRACE(c.characters);
    test::ManualClockScope clock;
    test::SampleWindow sample;
    // Japanese characters count one each, as Latin ones do.
    ToastHUD::showInfoMessage(QString(c.characters, QChar(0x3042)));
    ASSERT_NE(ToastHUD::toastOn(sample.window.get()), nullptr);
    clock.advance(c.shown - 1ms);
    EXPECT_NE(ToastHUD::toastOn(sample.window.get()), nullptr) << "gone before it could be read";
    clock.advance(1ms);
    EXPECT_EQ(ToastHUD::toastOn(sample.window.get()), nullptr);
    clock.advance(40s);
  }
}

TEST(ToastHUDTest, LooksCentredAndLetsClicksThrough) {
  test::ManualClockScope clock;
  test::SampleWindow sample;
  ToastHUD::showInfoMessage(QString());  // no message
  ToastHUD* hud = ToastHUD::toastOn(sample.window.get());
  ASSERT_NE(hud, nullptr);
  EXPECT_EQ(hud->labelText(), QStringLiteral("Loading..."));
  EXPECT_GE(hud->width(), 88);
  EXPECT_GE(hud->height(), 88);
  // An integer rectangle has no exact middle when its width is even: 88 wide at 206 reports 249,
  // hence the tolerance of 1.
  EXPECT_NEAR(hud->geometry().center().x(), 250, 1);
  EXPECT_NEAR(hud->geometry().center().y(), 200, 1);
  // A long text widens the toast but stays inside the window.
  ToastHUD::showInfoMessage(QString(300, QLatin1Char('w')).replace(20, 1, QLatin1Char(' ')));
  // The single space leaves a run of 279 letters without a place to break, far wider than the
  // window, so the width has to be limited by something other than wrapping.
  EXPECT_LE(hud->width(), 500);
  // The toast takes no click meant for the window.
  QPoint centre = hud->geometry().center();
  ASSERT_TRUE(sample.below->geometry().contains(centre));
  QTest::mouseClick(sample.window->windowHandle(), Qt::LeftButton, {}, centre);
  EXPECT_EQ(sample.below->presses, 1);
  clock.advance(2s);
}

TEST(ToastHUDTest, AToastFromAnotherThreadIsShownOnTheMainThread) {
  test::ManualClockScope clock;
  test::SampleWindow sample;
  // Joined straight away, yet the toast may not exist yet: widgets belong to the main thread, so
  // the call is handed over and the loop below carries it out.
  std::thread([] { ToastHUD::showErrorMessage(QStringLiteral("from discovery")); }).join();
  ASSERT_TRUE(test::runUntil([&] { return ToastHUD::toastOn(sample.window.get()) != nullptr; }));
  EXPECT_EQ(ToastHUD::toastOn(sample.window.get())->thread(), QThread::currentThread());
  clock.advance(2s);
  EXPECT_EQ(ToastHUD::toastOn(sample.window.get()), nullptr);
}

TEST(ToastHUDTest, WithoutAKeptWindowAToastOnlyLogs) {
  test::CaptureSink sink;
  frame::AppDelegate::shareAppDelegate().setShowWindow(nullptr);
  ToastHUD::showInfoMessage(QStringLiteral("x"));
  EXPECT_TRUE(sink.contains("no kept window"));
}

TEST(OverlayWindowTest, TheOverlaysCoverTheWindowTheInstalledProviderNames) {
  test::ManualClockScope clock;
  test::CaptureSink sink;
  frame::AppDelegate::shareAppDelegate().setShowWindow(nullptr);
  QWidget other;
  other.resize(300, 200);
  other.show();
  // No window is kept, so only this provider can supply one. It refers to a local widget and must
  // be removed before that widget goes.
  setOverlayWindowProvider([&other] { return &other; });
  ToastHUD::showInfoMessage(QStringLiteral("on the provider's window"));
  EXPECT_NE(ToastHUD::toastOn(&other), nullptr);
  LoadingView::show(nullptr);
  ASSERT_TRUE(test::runUntil([] { return LoadingView::sharedIntance()->isShown(); }));
  EXPECT_EQ(LoadingView::sharedIntance()->parentWidget(), &other);
  LoadingView::hide();
  test::drainMainQueue();
  // The 24 characters stay for 1000 + 24 * 60 = 2440 ms, so the usual 2 s would not be enough
  // here.
  clock.advance(6s);  // the longest a toast stays
  // Without a provider there is nothing to cover.
  setOverlayWindowProvider(nullptr);
  ToastHUD::showInfoMessage(QStringLiteral("nowhere"));
  EXPECT_TRUE(sink.contains("no kept window"));
  EXPECT_EQ(ToastHUD::toastOn(&other), nullptr);
}

TEST(QtOverlayServiceTest, CoreCallsReachTheOverlaysFromAnyThread) {
  test::ManualClockScope clock;
  test::SampleWindow sample;
  installQtOverlayService();
  BlockLog log;
  std::thread([&] {
    overlayService()->showLoading(log.block());
    overlayService()->showInfoMessage("Receiver not found");
  }).join();
  // Both calls come from a thread that has already ended, so the overlay and the toast are waited
  // for together.
  ASSERT_TRUE(test::runUntil([&] {
    return LoadingView::sharedIntance()->isShown() && ToastHUD::toastOn(sample.window.get()) != nullptr;
  }));
  EXPECT_EQ(ToastHUD::toastOn(sample.window.get())->labelText(), QStringLiteral("Receiver not found"));
  overlayService()->hideLoading();
  ASSERT_TRUE(test::runUntil([] { return !LoadingView::sharedIntance()->isShown(); }));
  EXPECT_EQ(log.calls, std::vector<bool>{true});
  setOverlayService(nullptr);
  LoadingView::show(nullptr);
  clock.advance(2s);
}

// ---- click blocker --------------------------------------------------------------------------

TEST(BlockingEventsViewTest, ClicksOnItReachNothingBeneath) {
  test::SampleWindow sample;
  // The window owns the cover as its child and deletes it.
  auto* cover = new BlockingEventsView(sample.window.get());
  cover->setGeometry(0, 0, 500, 400);
  cover->setLayerBackgroundColor(QColor(0, 0, 0, 128));
  cover->show();
  cover->raise();
  QTest::mouseClick(sample.window->windowHandle(), Qt::LeftButton, {}, QPoint(60, 300));
  EXPECT_EQ(sample.below->presses, 0);
  EXPECT_EQ(sample.below->releases, 0);
  QImage shot = sample.window->grab().toImage();
  // Black at alpha 128 over white leaves about 127, well below the limit of 200.
  EXPECT_LT(qGray(shot.pixel(60, 300)), 200);  // the dimmed white
}

// ---- tooltip --------------------------------------------------------------------------------

TEST(HoverTest, SitsTenBelowItsViewWithTheSameCentreAndFollowsIt) {
  QWidget host;
  host.resize(400, 300);
  auto* panel = new QWidget(&host);
  // The button sits inside a panel, so its own position is not its position in the host. (31, 20)
  // in the panel is (81, 60) in the host, which puts the tooltip's top at 60 + 24 + 10 = 94.
  panel->setGeometry(50, 40, 300, 200);
  auto* button = new QPushButton(QStringLiteral("End"), panel);
  button->setGeometry(31, 20, 81, 24);
  host.show();

  Hover::showHoverWithTitle(QStringLiteral("End casting"), &host, button);
  Hover* hover = Hover::sharedManager();
  EXPECT_EQ(hover->parentWidget(), &host);
  EXPECT_TRUE(hover->isVisible());
  EXPECT_EQ(hover->title()->text(), QStringLiteral("End casting"));
  // Works everything out anew from the view's current place in the host, so the same check serves
  // after each move.
  auto check = [&] {
    QRect related(button->mapTo(&host, QPoint(0, 0)), button->size());
    EXPECT_EQ(hover->y(), related.y() + related.height() + 10);
    EXPECT_DOUBLE_EQ(hover->x() + hover->width() / 2.0, related.x() + related.width() / 2.0);
    // The text with 5 left and right, 2 above and below.
    QSize text = hover->title()->intrinsicContentSize();
    // The centres can match exactly only if both widths are odd or both are even, so one pixel may
    // be added. A text 60 wide gives 70 under the 50 wide button and 71 under the 81 wide one.
    EXPECT_GE(hover->width(), text.width() + 10);
    EXPECT_LE(hover->width(), text.width() + 11);
    EXPECT_EQ(hover->height(), text.height() + 4);
  };
  check();
  // Checked directly afterwards without running the loop, so the tooltip has to follow within the
  // move itself. The new width is even where the old one was odd.
  button->setGeometry(100, 60, 50, 30);
  check();
  // The label's look.
  EXPECT_EQ(hover->title()->textColor(), QColor::fromRgbF(0.4, 0.4, 0.4, 1));
  EXPECT_EQ(hover->title()->font().pixelSize(), 12);

  // A second show moves the one tooltip.
  auto* other = new QPushButton(QStringLiteral("Pause"), &host);
  other->setGeometry(10, 250, 60, 20);
  Hover::showHoverWithTitle(QStringLiteral("Pause/resume"), &host, other);
  // 250 + 20 + 10, now measured from a button that lies directly in the host.
  EXPECT_EQ(hover->y(), 280);
  EXPECT_EQ(host.findChildren<Hover*>().size(), 1);

  // Hiding also takes the shared tooltip out of the host, so it is not deleted along with the
  // host's children.
  Hover::hide();
  EXPECT_EQ(hover->title()->text(), QStringLiteral(""));
  EXPECT_EQ(hover->parentWidget(), nullptr);
  // Moving the button after hide does not bring it back.
  other->move(20, 20);
  EXPECT_EQ(hover->parentWidget(), nullptr);
}

// ---- screenshots ----------------------------------------------------------------------------

TEST(Screenshots, LoadingOverlayAndToastOverASampleWindow) {
  test::ManualClockScope clock;
  test::SampleWindow sample;
  // Taken before the overlay appears, as the brightness to compare the dimmed area with.
  QImage before = sample.window->grab().toImage();

  LoadingView::show(nullptr);
  ASSERT_TRUE(test::runUntil([] { return LoadingView::sharedIntance()->isShown(); }));
  // At 400 ms a turn this is 135 degrees, so the picture shows the image clearly off its upright
  // position.
  clock.advance(150ms);  // turned a little
  QImage loading = sample.window->grab().toImage();
  ASSERT_TRUE(loading.save(QStringLiteral("loading_overlay.png")));
  // Dimmed outside the box, white inside it.
  EXPECT_LT(qGray(loading.pixel(60, 300)), qGray(before.pixel(60, 300)));
  // Column 216 is just inside the box, whose left edge is at 214.5. Halfway down it misses the
  // corners and the image, which starts at 232.5.
  EXPECT_EQ(QColor(loading.pixel(216, 200)), QColor(Qt::white));
  LoadingView::hide();
  test::drainMainQueue();

  ToastHUD::showInfoMessage(QStringLiteral("The receiver is busy"));
  QImage toast = sample.window->grab().toImage();
  ASSERT_TRUE(toast.save(QStringLiteral("toast.png")));
  QRect box = ToastHUD::toastOn(sample.window.get())->geometry();
  // Five pixels in from the left at mid-height samples the toast's dark ground near its edge
  // rather than its centre.
  EXPECT_LT(qGray(toast.pixel(box.left() + 5, box.center().y())), 80);
  clock.advance(2s);
}

}  // namespace
