// The invitation overlay (GiveAuthorView) over a real (offscreen) kept window, its 10 s on the
// manual clock: the question naming the receiver, the box and its two buttons, the answers 2,
// 6 and 5 each given once, a hide that answers nothing, a second showing that restarts the 10 s,
// and clicks on the dimmed area or the box that do nothing.
#include <gtest/gtest.h>

#include <QImage>
#include <QTest>

#include <thread>

#include "support/capture_sink.h"
#include "support/manual_clock.h"
#include "support/test_main_loop.h"
#include "views/FlatButton.h"
#include "views/GiveAuthorView.h"
#include "views/LocalizedQString.h"
#include "views/NSLabel.h"
#include "views/QtOverlayService.h"
#include "views/core/InvitationOverlay.h"
#include "views_test_window.h"

using namespace pivra;
using namespace pivra::views;
using namespace std::chrono_literals;

namespace {

class GiveAuthorViewTest : public ::testing::Test {
 protected:
  void TearDown() override {
    GiveAuthorView::hide();
    test::drainMainQueue();
  }
  InvitationFinishBlock recorder() {
    return [this](int64_t a) { answers.push_back(a); };
  }
  static bool shown() { return GiveAuthorView::sharedIntance()->isShown(); }
  void showNamed(const std::string& name) {
    GiveAuthorView::show(name, recorder());
    ASSERT_TRUE(test::runUntil([] { return shown(); }));
  }

  test::ManualClockScope clock;  // before any showing makes its timer
  test::SampleWindow sample;
  std::vector<int64_t> answers;
};

TEST_F(GiveAuthorViewTest, NamesTheReceiverAndTheAcceptButtonAnswersTwoOnce) {
  showNamed("Room 7");
  GiveAuthorView* v = GiveAuthorView::sharedIntance();
  EXPECT_EQ(v->parentWidget(), sample.window.get());
  EXPECT_EQ(v->geometry(), QRect(0, 0, 500, 400));
  EXPECT_EQ(sample.window->childAt(5, 5), v) << "top-most";
  EXPECT_EQ(v->title()->text(), QStringLiteral("Room 7") + LocalizedQString("邀请您投屏") + ":");
  EXPECT_EQ(v->title()->pos(), QPoint(30, 30));
  // 250 x 150, centred; wider only when the question needs it, so it is never cut off.
  const QRect box = v->bgView()->geometry();
  EXPECT_EQ(box.height(), 150);
  EXPECT_EQ(box.width(), std::max(250, v->title()->width() + 60));
  EXPECT_EQ(box.center(), QRect(0, 0, 500, 400).center());
  EXPECT_LE(v->title()->geometry().right() + 1, box.width() - 30);
  const QRect agree = v->agreeBtn()->geometry(), refuse = v->refuseBtn()->geometry();
  EXPECT_GE(refuse.left(), 30);
  EXPECT_EQ(agree.right() + 1, box.width() - 30);
  EXPECT_EQ(agree.bottom() + 1, 150 - 30);
  EXPECT_EQ(refuse.right() + 1, agree.left() - 30);
  EXPECT_EQ(refuse.bottom() + 1, 150 - 30);
  EXPECT_EQ(v->agreeBtn()->title(), LocalizedQString("接受"));
  EXPECT_EQ(v->refuseBtn()->title(), LocalizedQString("拒绝"));
  sample.window->grab().save(QStringLiteral("invitation_overlay.png"));

  // The dimmed area and the box take clicks and do nothing.
  QTest::mouseClick(v, Qt::LeftButton, {}, QPoint(20, 20));
  QTest::mouseClick(v->bgView(), Qt::LeftButton, {}, QPoint(box.width() / 2, 10));
  test::drainMainQueue();
  EXPECT_TRUE(answers.empty());
  EXPECT_EQ(sample.below->presses, 0);
  EXPECT_TRUE(shown());

  clock.advance(9900ms);
  test::CaptureSink sink;
  QTest::mouseClick(v->agreeBtn(), Qt::LeftButton, {}, QPoint(5, 5));
  EXPECT_EQ(answers, std::vector<int64_t>{2});
  EXPECT_FALSE(shown());
  EXPECT_TRUE(sink.contains("接受授权请求"));
  clock.advance(10s);
  test::drainMainQueue();
  EXPECT_EQ(answers, std::vector<int64_t>{2}) << "nothing at 10 s";
}

// A name too long for the window: the box takes the window's width, the name is cut with an
// ellipsis and what follows it ("invites you to cast:") stays whole.
TEST_F(GiveAuthorViewTest, ALongReceiverNameIsCutAndTheQuestionStaysInTheWindow) {
  showNamed(std::string(10'000, 'W'));
  GiveAuthorView* v = GiveAuthorView::sharedIntance();
  const QString rest = LocalizedQString("邀请您投屏") + ":";
  const QString text = v->title()->text();
  EXPECT_TRUE(text.endsWith(QStringLiteral("\u2026") + rest)) << text.right(40).toStdString();
  EXPECT_TRUE(text.startsWith(QStringLiteral("WWW")));
  EXPECT_LT(text.size(), 200);
  const QRect box = v->bgView()->geometry();
  EXPECT_GE(box.left(), 0);
  EXPECT_LE(box.right() + 1, 500);
  EXPECT_LE(v->title()->geometry().right() + 1, box.width() - 30);
  EXPECT_EQ(v->title()->width(), v->title()->sizeHint().width()) << "the question drawn whole, nothing cut by the label";
  sample.window->grab().save(QStringLiteral("invitation_overlay_long_name.png"));
}

TEST_F(GiveAuthorViewTest, TheRefuseButtonAnswersSix) {
  showNamed("");
  EXPECT_EQ(GiveAuthorView::sharedIntance()->title()->text(), LocalizedQString("邀请您投屏") + ":");
  QTest::mouseClick(GiveAuthorView::sharedIntance()->refuseBtn(), Qt::LeftButton, {}, QPoint(5, 5));
  EXPECT_EQ(answers, std::vector<int64_t>{6});
  EXPECT_FALSE(shown());
}

TEST_F(GiveAuthorViewTest, UnansweredForTenSecondsItAnswersFiveAndGoes) {
  showNamed("Room 7");
  test::CaptureSink sink;
  clock.advance(9999ms);
  test::drainMainQueue();
  EXPECT_TRUE(answers.empty());
  EXPECT_TRUE(shown());
  clock.advance(1ms);
  test::drainMainQueue();
  EXPECT_EQ(answers, std::vector<int64_t>{5});
  EXPECT_FALSE(shown());
  EXPECT_TRUE(sink.contains("授权请求超时"));
}

TEST_F(GiveAuthorViewTest, HideAnswersNothingAndStopsTheTimeOut) {
  GiveAuthorView::hide();  // while hidden: nothing
  test::drainMainQueue();
  EXPECT_FALSE(shown());
  showNamed("Room 7");
  // From the session channel's queue, as the withdrawal comes.
  std::thread([] { invitationOverlay()->hide(); }).join();
  EXPECT_TRUE(test::runUntil([] { return !shown(); }));
  clock.advance(20s);
  test::drainMainQueue();
  EXPECT_TRUE(answers.empty());
}

TEST_F(GiveAuthorViewTest, ASecondShowingRestartsTheTenSecondsAndOnlyItsBlockAnswers) {
  installQtOverlayService();
  std::vector<int64_t> first;
  invitationOverlay()->show("Room 1", [&](int64_t a) { first.push_back(a); });
  ASSERT_TRUE(test::runUntil([] { return shown(); }));
  clock.advance(5s);
  std::thread([this] { invitationOverlay()->show("Room 2", recorder()); }).join();
  test::drainMainQueue();
  EXPECT_EQ(GiveAuthorView::sharedIntance()->title()->text(), QStringLiteral("Room 2") + LocalizedQString("邀请您投屏") + ":");
  clock.advance(9s);
  test::drainMainQueue();
  EXPECT_TRUE(shown()) << "14 s after the first showing, 9 after the second";
  clock.advance(1s);
  test::drainMainQueue();
  EXPECT_EQ(answers, std::vector<int64_t>{5});
  EXPECT_TRUE(first.empty());
  setInvitationOverlay(nullptr);
}

// The kept window that hosts the overlay may go (the reverse window closes and is deleted): the
// question is still to be answered over the next kept window, and its 10 s still run.
TEST_F(GiveAuthorViewTest, AnInvitationOutlivesTheKeptWindowItWasAskedOver) {
  auto& delegate = frame::AppDelegate::shareAppDelegate();
  auto reverse = std::make_unique<QWidget>();
  reverse->resize(300, 200);
  reverse->show();
  delegate.setShowWindow(reverse.get());
  showNamed("Room 7");
  ASSERT_EQ(GiveAuthorView::sharedIntance()->parentWidget(), reverse.get());
  clock.advance(4s);
  // The reverse window closes: the home window is the kept window again, the overlay follows.
  delegate.setShowWindow(sample.window.get());
  GiveAuthorView::followKeptWindow();
  reverse.reset();
  GiveAuthorView* v = GiveAuthorView::sharedIntance();
  EXPECT_EQ(v->parentWidget(), sample.window.get());
  EXPECT_TRUE(shown());
  EXPECT_EQ(v->geometry(), QRect(0, 0, 500, 400));
  EXPECT_EQ(v->title()->text(), QStringLiteral("Room 7") + LocalizedQString("邀请您投屏") + ":");
  sample.window->grab().save(QStringLiteral("invitation_overlay_followed.png"));
  clock.advance(5999ms);
  test::drainMainQueue();
  EXPECT_TRUE(answers.empty()) << "the 10 s run from the showing, not from the move";
  clock.advance(1ms);
  test::drainMainQueue();
  EXPECT_EQ(answers, std::vector<int64_t>{5});
  EXPECT_FALSE(shown());

  // Deleted with its window before it could move: it comes back over the kept window, and the
  // answer still comes.
  reverse = std::make_unique<QWidget>();
  reverse->resize(300, 200);
  reverse->show();
  delegate.setShowWindow(reverse.get());
  showNamed("Room 8");
  reverse.reset();
  delegate.setShowWindow(sample.window.get());
  GiveAuthorView::followKeptWindow();
  EXPECT_TRUE(shown());
  EXPECT_EQ(GiveAuthorView::sharedIntance()->parentWidget(), sample.window.get());
  EXPECT_EQ(GiveAuthorView::sharedIntance()->title()->text(), QStringLiteral("Room 8") + LocalizedQString("邀请您投屏") + ":");
  QTest::mouseClick(GiveAuthorView::sharedIntance()->agreeBtn(), Qt::LeftButton, {}, QPoint(5, 5));
  EXPECT_EQ(answers, (std::vector<int64_t>{5, 2}));

  // Deleted and never moved: the time-out alone answers.
  reverse = std::make_unique<QWidget>();
  reverse->show();
  delegate.setShowWindow(reverse.get());
  showNamed("Room 9");
  reverse.reset();
  delegate.setShowWindow(sample.window.get());
  clock.advance(10s);
  test::drainMainQueue();
  EXPECT_EQ(answers, (std::vector<int64_t>{5, 2, 5}));
}

}  // namespace
