/*
 * Drives the casting screen's widget with synthetic mouse and hover events and checks what it then
 * shows and what calls it has logged. A test calls load once to build a host widget with the
 * screen inside it, clears the log if the load's own entries would get in the way, clicks
 * controls, and drains the main queue before reading results that arrive through it. The info, log
 * and controller used throughout come from the base fixture, so receiver data must be set before
 * load. Screenshots are saved along the way and are not compared with anything.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include <QApplication>
#include <QDir>
#include <QEnterEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QPointer>

#include "Screen/vc/cast/cast_controller_fixture.h"
#include "Screen/vc/cast/ui/ScreenCastViewController.h"
#include "views/Hover.h"
#include "views/ListSelectView.h"
#include "views/LocalizedQString.h"
#include "views/NSLabel.h"
#include "views/core/LocalizedString.h"

namespace pivra::test {
namespace {

// Both events go straight to the widget at its centre, without hit testing, so a control receives
// them even if something lies over it. The widget must survive the press, because the release uses
// the same pointer. Qt reports the buttons held after an event, hence the left button on the press
// and none on the release.
void click(QWidget* w) {
  const QPointF p(w->width() / 2.0, w->height() / 2.0);
  QMouseEvent press(QEvent::MouseButtonPress, p, w->mapToGlobal(p), Qt::LeftButton, Qt::LeftButton, Qt::NoModifier);
  QMouseEvent release(QEvent::MouseButtonRelease, p, w->mapToGlobal(p), Qt::LeftButton, Qt::NoButton, Qt::NoModifier);
  QApplication::sendEvent(w, &press);
  QApplication::sendEvent(w, &release);
}

class CastScreenUiTest : public CastControllerTest {
 protected:
  void SetUp() override {
    CastControllerTest::SetUp();
    info.setCastLines(2);
    info.setDeviceName(std::string("Meeting Room"));
  }
  // The host is null when a test never called load, and deleting null does nothing. Otherwise it
  // takes the screen with it as its child, if the screen has not closed already. The drain comes
  // last so that work still queued does not run into the next test.
  void TearDown() override {
    CastControllerTest::TearDown();
    delete host.data();
    drainMainQueue();
  }
  void load(CastType type, ScreenList screens) {
    host = new QWidget;
    host->setAutoFillBackground(true);
    QPalette pal = host->palette();
    pal.setColor(QPalette::Window, QColor(241, 243, 245));
    host->setPalette(pal);
    host->resize(690, 440);
    auto d = deps();
    // Labels must get their texts from the same lookup the expectations use, or the comparisons
    // would depend on the fixture's own texts.
    d.localized = [](const std::string& k) { return views::LocalizedQString(k).toStdString(); };
    screenWidget = new ScreenCastViewController(d, host);
    screenWidget->setMinimiseMainWindow([this] { log.add("minimise"); });
    screenWidget->setScreens(std::move(screens));
    screenWidget->setIsMainScreen(type != CastTypeExtendedScreen);
    screenWidget->setCastType(type);
    screenWidget->viewDidLoad();
    screenWidget->setGeometry(host->rect());
    screenWidget->setStopScreen([this] { log.add("stopScreen"); });
    // Shared ownership keeps the controller usable after the screen is destroyed, which the
    // end-control test relies on.
    controller = screenWidget->controller().shared_from_this();
    host->show();
    drainMainQueue();
  }
  QString image(QLabel* l) { return screenWidget->imageNameOf(l); }
  // A failed ASSERT leaves only this helper, so the calling test carries on. The path is relative
  // to the working directory.
  void screenshot(const char* name) {
    drainMainQueue();
    QDir().mkpath("screenshots");
    const QString path = QString("screenshots/%1.png").arg(name);
    ASSERT_TRUE(host->grab().save(path)) << path.toStdString();
  }

  // QPointers turn null when their widget is destroyed, so a test can see that the screen closed
  // itself, and TearDown does not delete twice.
  QPointer<QWidget> host;
  QPointer<ScreenCastViewController> screenWidget;
};

TEST_F(CastScreenUiTest, LoadShowsTheStateOfTheCast) {
  load(CastTypeDesktop, {screen("main", 1)});
  EXPECT_EQ(log.count("minimise"), 1);
  EXPECT_EQ(screenWidget->titleLabel()->text(), views::LocalizedQString("screencast_Projecting"));
  EXPECT_EQ(screenWidget->deviceNameLabel()->text(), "Meeting Room");
  EXPECT_EQ(screenWidget->voiceLabel()->text(), views::LocalizedQString("screencast_computer"));
  EXPECT_EQ(screenWidget->windowLabel()->text(), views::LocalizedQString("screencast_window"));
  EXPECT_EQ(image(screenWidget->voiceIcon()), "声音");
  EXPECT_EQ(image(screenWidget->windowIcon()), "显示器");
  EXPECT_EQ(image(screenWidget->fullScreenBtn()), "展开全屏");
  EXPECT_EQ(image(screenWidget->pauseBtn()), "播放中");
  EXPECT_EQ(image(screenWidget->voiceShowIcon()), "上展开");
  EXPECT_FALSE(screenWidget->encoderCount()->isVisible());
  // The name of an image says nothing about whether it loaded, so the pixmaps are checked too.
  for (QLabel* l : {screenWidget->voiceIcon(), screenWidget->windowIcon(), screenWidget->fullScreenBtn(),
                    screenWidget->pauseBtn(), screenWidget->endBtn(), screenWidget->voiceShowIcon()})
    EXPECT_FALSE(l->pixmap().isNull()) << image(l).toStdString() << " has no image";
  // The title row sits centred 55 below the top.
  const QRect title = screenWidget->titleView()->geometry();
  EXPECT_EQ(title.top(), 55);
  // QRect's centre rounds down: in a 690 wide screen a row 200 wide spans 245 to 444, giving 344
  // against 345.
  EXPECT_LE(std::abs(title.center().x() - screenWidget->width() / 2), 1);
  screenshot("cast_controls_casting");
}

// The casting screen's title keeps its own text whole and cuts a long receiver name.
TEST_F(CastScreenUiTest, ALongReceiverNameIsCutToTheWindow) {
  info.setDeviceName(std::string(10'000, 'W'));
  load(CastTypeDesktop, {screen("main", 1)});
  views::NSLabel* title = screenWidget->titleLabel();
  views::NSLabel* name = screenWidget->deviceNameLabel();
  EXPECT_EQ(title->width(), title->sizeHint().width());
  // The labels' geometry is relative to the title row, so it is shifted by the row's position
  // before being compared with the screen's margins.
  const QPoint row = screenWidget->titleView()->pos();
  EXPECT_GE(title->geometry().translated(row).left(), 20);
  // QRect's right is the last column inside, so one is added to get the outer edge; at a width of
  // 690 that edge may reach 670.
  EXPECT_LE(name->geometry().translated(row).right() + 1, screenWidget->width() - 20);
  EXPECT_GT(name->width(), 100);
  screenshot("cast_controls_long_name");
}

TEST_F(CastScreenUiTest, SoundChooserOpensAboveItsControlClosesAgainAndChoosesTheTarget) {
  load(CastTypeDesktop, {screen("main", 1)});
  // Drops what load logged, such as the minimise call, so that the emptiness check below covers
  // only the clicks.
  log.clear();
  click(screenWidget->changeVideoBtn());
  auto* list = screenWidget->voiceList();
  ASSERT_NE(list, nullptr);
  EXPECT_EQ(image(screenWidget->voiceShowIcon()), "下展开");
  ASSERT_EQ(list->model().size(), 2u);
  EXPECT_EQ(list->model()[1].selected, std::optional<std::string>("yes")) << "the computer is the current target";
  const QRect control = screenWidget->changeVideoBtn()->geometry();
  // The list's bottom is its last row of pixels, so this asks for a gap of exactly 7 between list
  // and control.
  EXPECT_EQ(list->geometry().bottom() + 1, control.top() - 7);
  EXPECT_EQ(list->geometry().left(), control.left());
  EXPECT_EQ(list->width(), control.width());
  EXPECT_EQ(list->height(), 43 * 2 + 10);
  screenshot("cast_controls_sound_chooser");

  click(screenWidget->changeVideoBtn());
  EXPECT_EQ(screenWidget->voiceList(), nullptr);
  EXPECT_EQ(image(screenWidget->voiceShowIcon()), "上展开");
  EXPECT_TRUE(log.all().empty()) << "opening and closing sends nothing";

  click(screenWidget->changeVideoBtn());
  // The list is fetched anew, since the earlier pointer belongs to the chooser that was closed.
  ASSERT_NE(screenWidget->voiceList(), nullptr);
  screenWidget->voiceList()->rows()[0]->clickItem();  // the receiver
  drainMainQueue();
  EXPECT_EQ(screenWidget->voiceList(), nullptr);
  EXPECT_EQ(screenWidget->voiceLabel()->text(), views::LocalizedQString("screencast_bigScreen"));
  EXPECT_EQ(log.count("send voice receiver"), 1);
  EXPECT_EQ(log.count("output receiver"), 1);
}

TEST_F(CastScreenUiTest, MuteIconTogglesWithoutOpeningTheSoundChooser) {
  load(CastTypeDesktop, {screen("main", 1)});
  click(screenWidget->voiceIcon());
  drainMainQueue();
  EXPECT_EQ(image(screenWidget->voiceIcon()), "静音");
  // Qt passes a mouse event that a widget ignores on to its parent, so this also shows that the
  // icon's click did not open the chooser that way.
  EXPECT_EQ(screenWidget->voiceList(), nullptr);
  EXPECT_EQ(log.count("mute on"), 1);
}

TEST_F(CastScreenUiTest, BothChoosersCanBeOpenAndTheSourceChooserSwitches) {
  load(CastTypeExtendedScreen, {screen("main", 1), screen("virtual", 2)});
  startCasting();
  click(screenWidget->changeVideoBtn());
  click(screenWidget->changeWindowBtn());
  ASSERT_NE(screenWidget->voiceList(), nullptr);
  ASSERT_NE(screenWidget->windowList(), nullptr);
  EXPECT_EQ(screenWidget->windowList()->model()[1].selected, std::optional<std::string>("yes"));
  // Read from the top, the rows are in the order of the choosers' tables.
  auto topDown = [](views::ListSelectView* list) {
    // Sorting works on a copy by vertical position, so the check does not depend on the order in
    // which rows() returns them.
    std::vector<views::ListSelectItemView*> rows = list->rows();
    std::sort(rows.begin(), rows.end(), [](auto* a, auto* b) { return a->y() < b->y(); });
    std::vector<QString> titles;
    for (auto* r : rows) titles.push_back(r->titleLabel()->text());
    return titles;
  };
  EXPECT_EQ(topDown(screenWidget->voiceList()),
            (std::vector<QString>{views::LocalizedQString("screencast_bigScreen"), views::LocalizedQString("screencast_computer")}));
  // The last title is the desktop's: a desktop cast shows this same key in its window label.
  EXPECT_EQ(topDown(screenWidget->windowList()),
            (std::vector<QString>{views::LocalizedQString("screencast_app"), views::LocalizedQString("screencast_display"),
                                  views::LocalizedQString("screencast_window")}));
  click(screenWidget->pauseBtn());
  drainMainQueue();
  EXPECT_EQ(image(screenWidget->pauseBtn()), "暂停中");
  screenshot("cast_controls_paused_both_choosers");

  screenWidget->windowList()->rows()[2]->clickItem();  // the desktop
  EXPECT_EQ(screenWidget->windowList(), nullptr);
  EXPECT_EQ(log.count("delete"), 1);
  // The switch away from the extended screen waits for this answer, which leaves only the main
  // screen.
  vd->complete({screen("main", 1)});
  drainMainQueue();
  EXPECT_EQ(image(screenWidget->windowIcon()), "显示器");
  EXPECT_FALSE(screenWidget->controller().casting()) << "paused: the switch does not restart capture";
}

TEST_F(CastScreenUiTest, HoverHintsNameTheThreeControlsInTheWindowsLanguage) {
  load(CastTypeDesktop, {screen("main", 1)});
  // The keys are the Chinese wording; the English table has texts of its own for them.
  const std::pair<QLabel*, const char*> cases[] = {{screenWidget->pauseBtn(), "切换暂停/继续播放"},
                                                   {screenWidget->fullScreenBtn(), "切换独占/多分屏"},
                                                   {screenWidget->endBtn(), "结束投屏"}};
  for (const auto& [control, key] : cases) {
    const QString hint = views::LocalizedQString(key);
    // In Chinese the text may equal its key, so the difference is required only in other
    // languages.
    if (views::currentLanguage() != "zh-Hans") {
      EXPECT_NE(hint, QString::fromUtf8(key)) << "a text of its own for " << key;
    }
    QEnterEvent enter(QPointF(5, 5), QPointF(5, 5), control->mapToGlobal(QPointF(5, 5)));
    QApplication::sendEvent(control, &enter);
    EXPECT_TRUE(views::Hover::sharedManager()->isVisible()) << hint.toStdString();
    EXPECT_EQ(views::Hover::sharedManager()->title()->text(), hint);
    if (control == screenWidget->pauseBtn()) screenshot("cast_controls_hover_pause");
    // The hover manager is shared, so the hint must be gone before the next control, or its
    // visibility check would prove nothing.
    QEvent leave(QEvent::Leave);
    QApplication::sendEvent(control, &leave);
    EXPECT_FALSE(views::Hover::sharedManager()->isVisible());
  }
}

TEST_F(CastScreenUiTest, EndControlEndsTheCastAndClosesTheScreen) {
  load(CastTypeDesktop, {screen("main", 1)});
  startCasting();
  auto c = controller;
  click(screenWidget->endBtn());
  drainMainQueue();
  // Qt holds back deleteLater deletions until the event loop handles them, so they are forced
  // here, after the drain has run the work that may request them.
  QApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  EXPECT_TRUE(screenWidget.isNull()) << "the screen is gone";
  EXPECT_EQ(log.count("send end"), 1);
  EXPECT_EQ(log.count("stopScreen"), 1);
  EXPECT_FALSE(c->casting());
}

}  // namespace
}  // namespace pivra::test
