// Every text of the screens a person meets fits the widget that shows it, in the language and at
// the scale of the run (ctest runs this once per shipped language, at scale 1 and at scale 2):
// a one-line label's text is no wider than the label, a wrapped label is tall enough for its
// lines, a field's placeholder shows whole, a button's title fits the button. Widths are Qt's
// own measure of the text (QFontMetrics::horizontalAdvance) against the widget's contents rect.
// A screenshot of each screen goes to the artifacts, named after the language and the scale.
#include <gtest/gtest.h>

#include <QApplication>
#include <QComboBox>
#include <QFileDialog>
#include <QFile>
#include <QFileInfo>
#include <QLocale>
#include <QHeaderView>
#include <QTreeView>
#include <QListView>
#include <QDir>
#include <QEnterEvent>
#include <QFontMetrics>
#include <QGuiApplication>
#include <QScreen>
#include <QScrollArea>
#include <QScrollBar>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QStyleOptionButton>
#include <QStyleOptionComboBox>
#include <QStyleOptionFrame>
#include <QTextLayout>

#include <unistd.h>

#include <cmath>
#include <memory>
#include <sstream>
#include <tuple>

#include "Screen/vc/cast/cast_controller_fixture.h"
#include "Screen/vc/cast/ui/ScreenCastViewController.h"
#include "Screen/vc/connected/connected_fakes.h"
#include "Screen/vc/connected/ui/CastWarningView.h"
#include "Screen/vc/connected/ui/ConnectedViewController.h"
#include "Screen/vc/connected/ui/UploadSheetView.h"
#include "Utils/FTPManager/FilePushFlow.h"
#include "display/ui/QtEngineUi.h"
#include "display/virDisplay.h"
#include "frame/PermissionsViewController.h"
#include "frame/PermissionsWindowController.h"
#include "home/home_fakes.h"
#include "home/home_list_fakes.h"
#include "home/home_test_support.h"
#include "home/home_window_fakes.h"
#include "home/ui/HomeAboutView.h"
#include "home/ui/HomeEnterView.h"
#include "home/ui/HomeNoDataTipsView.h"
#include "home/ui/HomePanels.h"
#include "home/ui/HomeSettingView.h"
#include "home/ui/HomeViewController.h"
#include "home/ui/HomeWindowController.h"
#include "platform/permissions/fake_permissions.h"
#include "platform/x11/windows/window_list.h"
#include "protocol/NetServiceInfo.h"
#include "protocol/scratch_config.h"
#include "support/test_main_loop.h"
#include "views/AuthorView.h"
#include "views/FlatButton.h"
#include "views/Images.h"
#include "views/Hover.h"
#include "views/ListSelectView.h"
#include "views/LocalizedQString.h"
#include "views/NSLabel.h"
#include "views/OverlayWindow.h"
#include "views/QtTranslations.h"
#include "views/ToastHUD.h"
#include "views/core/ViewGeometry.h"
#include "views/WIndowManager.h"
#include "views/core/LocalizedString.h"

namespace pivra::test {
namespace {

using namespace std::chrono_literals;

// ---- measuring ---------------------------------------------------------------------------------

// The least room a button's title keeps on each side.
constexpr int kButtonTitlePadding = 6;

struct Cut {
  std::string widget;
  QString text;
  int need = 0;  // width (or height) the text needs
  int room = 0;  // what the widget gives it
};

std::string describe(QWidget* w) {
  std::string name = w->metaObject()->className();
  if (!w->objectName().isEmpty()) name += " " + w->objectName().toStdString();
  const QRect g = w->geometry();
  std::ostringstream o;
  o << name << " at " << g.x() << "," << g.y() << " " << g.width() << "x" << g.height();
  return o.str();
}

int widestLine(const QFontMetrics& fm, const QString& text) {
  int widest = 0;
  for (const QString& line : text.split(QLatin1Char('\n'))) widest = std::max(widest, fm.horizontalAdvance(line));
  return widest;
}

// The room a line edit's text gets: its contents rect as the style lays it out (frame, style
// sheet border and padding), less its text margins and the 2 points it keeps on each side.
int lineEditTextRoom(QLineEdit* e) {
  QStyleOptionFrame opt;
  opt.initFrom(e);
  opt.rect = e->rect();
  opt.lineWidth = e->hasFrame() ? e->style()->pixelMetric(QStyle::PM_DefaultFrameWidth, &opt, e) : 0;
  opt.midLineWidth = 0;
  opt.state |= QStyle::State_Sunken;
  const QRect r = e->style()->subElementRect(QStyle::SE_LineEditContents, &opt, e).marginsRemoved(e->textMargins());
  return r.width() - 2 * 2;
}

void measure(QWidget* w, std::vector<Cut>& cuts) {
  if (auto* l = qobject_cast<views::NSLabel*>(w)) {
    if (l->text().isEmpty()) return;
    const QFontMetrics fm(l->font());
    if (l->numberOfLines() == 1) {
      const int need = fm.horizontalAdvance(l->text());
      if (need > l->contentsRect().width()) cuts.push_back({describe(w), l->text(), need, l->contentsRect().width()});
    } else {
      // Laid out as the label lays itself out: its lines within its width.
      const QSize need = l->sizeHint();
      if (need.height() > l->height() + 1) cuts.push_back({describe(w) + " (height)", l->text(), need.height(), l->height()});
      if (need.width() > l->width() + 1) cuts.push_back({describe(w), l->text(), need.width(), l->width()});
    }
    return;
  }
  if (auto* l = qobject_cast<QLabel*>(w)) {
    if (l->text().isEmpty() || !l->pixmap().isNull()) return;
    const QRect room = l->contentsRect().marginsRemoved(QMargins(l->margin(), l->margin(), l->margin(), l->margin()));
    if (l->wordWrap()) {
      const int need = l->heightForWidth(l->width());
      if (need > l->height() + 1) cuts.push_back({describe(w) + " (height)", l->text(), need, l->height()});
    } else {
      const int need = widestLine(QFontMetrics(l->font()), l->text());
      if (need > room.width()) cuts.push_back({describe(w), l->text(), need, room.width()});
    }
    return;
  }
  if (auto* e = qobject_cast<QLineEdit*>(w)) {
    const QString shown = e->text().isEmpty() ? e->placeholderText() : e->text();
    if (shown.isEmpty()) return;
    const int need = QFontMetrics(e->font()).horizontalAdvance(shown);
    const int room = lineEditTextRoom(e);
    if (need > room) cuts.push_back({describe(w) + (e->text().isEmpty() ? " (placeholder)" : ""), shown, need, room});
    return;
  }
  if (auto* b = qobject_cast<QPushButton*>(w)) {
    if (b->text().isEmpty()) return;
    // The room inside the button's frame (and a style sheet's border and padding).
    QStyleOptionButton opt;
    opt.initFrom(b);
    opt.text = b->text();
    opt.icon = b->icon();
    opt.iconSize = b->iconSize();
    if (b->isFlat()) opt.features |= QStyleOptionButton::Flat;
    int room = b->style()->subElementRect(QStyle::SE_PushButtonContents, &opt, b).width();
    if (!b->icon().isNull()) room -= b->iconSize().width() + 4;
    const int need = QFontMetrics(b->font()).horizontalAdvance(b->text());
    if (need > room) cuts.push_back({describe(w), b->text(), need, room});
    return;
  }
  if (auto* f = qobject_cast<views::FlatButton*>(w)) {
    if (f->title().isEmpty() || !f->titleFont()) return;
    // A title that touches the button's edges reads as cut: it keeps some room on each side.
    const int need = QFontMetrics(*f->titleFont()).horizontalAdvance(f->title()) + 2 * kButtonTitlePadding;
    if (need > f->width()) cuts.push_back({describe(w), f->title(), need, f->width()});
  }
}

// The cuts of every text `top` shows now (its hidden parts left out).
std::vector<Cut> cutTexts(QWidget* top) {
  std::vector<Cut> cuts;
  measure(top, cuts);
  for (QWidget* w : top->findChildren<QWidget*>()) {
    if (!w->isVisibleTo(top) || w->width() <= 0) continue;
    measure(w, cuts);
  }
  return cuts;
}

std::string report(const std::vector<Cut>& cuts) {
  std::ostringstream o;
  for (const auto& c : cuts) o << "\n  " << c.widget << ": \"" << c.text.toStdString() << "\" needs " << c.need << ", has " << c.room;
  return o.str();
}

int textsShown(QWidget* top) {
  int n = 0;
  for (QWidget* w : top->findChildren<QWidget*>()) {
    if (!w->isVisibleTo(top)) continue;
    if (auto* l = qobject_cast<views::NSLabel*>(w); l && !l->text().isEmpty()) ++n;
    if (auto* l = qobject_cast<QLabel*>(w); l && !l->text().isEmpty()) ++n;
  }
  return n;
}

// What the run is: the language the texts are in, the scale the screens are drawn at.
std::string runName() {
  const QByteArray scale = qgetenv("QT_SCALE_FACTOR");
  return views::currentLanguage() + "_x" + (scale.isEmpty() ? std::string("1") : scale.toStdString());
}

void screenshot(QWidget* w, const std::string& screen) {
  drainMainQueue();
  QCoreApplication::processEvents();
  QDir().mkpath(ARTIFACT_DIR);
  const QString path = QString("%1/texts_%2_%3.png").arg(ARTIFACT_DIR, QString::fromStdString(runName()),
                                                        QString::fromStdString(screen));
  EXPECT_TRUE(w->grab().save(path)) << path.toStdString();
}

#define EXPECT_TEXTS_FIT(widget, screen)                                                   \
  do {                                                                                     \
    const auto cuts_ = cutTexts(widget);                                                   \
    EXPECT_TRUE(cuts_.empty()) << (screen) << " in " << runName() << ":" << report(cuts_); \
    screenshot(widget, screen);                                                            \
  } while (0)

TEST(TextsFitRun, TheRunIsInTheLanguageItAskedFor) {
  // A run that fell back to English would check English texts only.
  const QByteArray expected = qgetenv("PIVRA_TEXTS_LANGUAGE");
  ASSERT_FALSE(expected.isEmpty()) << "run by ctest with the language to check";
  EXPECT_EQ(views::currentLanguage(), expected.toStdString());
  const QByteArray scale = qgetenv("QT_SCALE_FACTOR");
  if (!scale.isEmpty()) {
    EXPECT_DOUBLE_EQ(qApp->devicePixelRatio(), scale.toDouble());
  }
}

// ---- the home window, its panels and overlays, the connected screen and its sheet ------------

class HomeScreensFit : public ::testing::Test, protected home::HomeWindowFakes {
 protected:
  void SetUp() override {
    homeView = openWindow();
    ASSERT_NE(homeView, nullptr);
    drainMainQueue();
  }
  void TearDown() override {
    views::WIndowManager::setWindowList(nullptr);
    closeWindow();
  }
  ConnectedViewController* connectedScreen() {
    homeView->connectSocketIpInput("10.0.0.5", true);
    session->answer(0);
    drainMainQueue();
    return homeView->connectedViewController();
  }

  home::HomeViewController* homeView = nullptr;
};

TEST_F(HomeScreensFit, TheHomeWindowWithItsNoReceiverTipsOnAWiredNetwork) {
  // The window's own first poll may still run, and would show what it read before the fakes
  // below: a poll asked for meanwhile is not started.
  ASSERT_TRUE(runUntil([&] { return !homeView->wifiNamePoll().onSearchWifi(); }, 3000ms));
  listFakes.wifi->setHasInterface(false);
  listFakes.wifi->setOtherPrimaryConnection(net::OtherConnection{"802-3-ethernet", "Wired connection 1"});
  homeView->prettyFunctionName();
  ASSERT_TRUE(homeView->wifiNamePoll().onSearchWifi());
  ASSERT_TRUE(runUntil([&] { return !homeView->wifiNamePoll().onSearchWifi(); }, 3000ms));
  EXPECT_EQ(homeView->wifiNameLabel()->text(), QStringLiteral("Wired connection 1"));
  listFakes.mdns->reachable = false;
  homeView->receiverList().clickRefresh(false);
  ASSERT_TRUE(runUntil([&] { return homeView->noDeviceLabel()->isVisible(); }, 3000ms));
  ASSERT_TRUE(runUntil([&] { return homeView->noDeviceLabel()->text() == views::LocalizedQString("home_noDevice_noDiscovery"); },
                       3000ms));
  EXPECT_GT(textsShown(window), 4);
  EXPECT_TEXTS_FIT(window, "home_no_discovery");
  homeView->receiverList().clickShowNoDataTipsView();
  EXPECT_TEXTS_FIT(window, "home_tips_panel");
}

TEST_F(HomeScreensFit, TheBusyToastSitsInTheMiddleWithItsWholeText) {
  views::setOverlayWindowProvider([w = window] { return w; });
  const QString message = views::LocalizedQString("tips_max_connect_count");
  views::ToastHUD::showErrorMessage(message);
  views::ToastHUD* toast = views::ToastHUD::toastOn(window);
  ASSERT_NE(toast, nullptr);
  const QRect g = toast->geometry();
  EXPECT_LE(std::abs(g.center().x() - window->rect().center().x()), 1) << "from " << g.left() << " to " << g.right();
  EXPECT_LE(std::abs(g.center().y() - window->rect().center().y()), 1);
  // The text as the toast lays it out inside its margins: every line within the box.
  QFont font = QApplication::font();
  font.setPixelSize(static_cast<int>(views::kToastFontSize));
  QTextLayout layout(message, font);
  QTextOption option(Qt::AlignHCenter);
  option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
  layout.setTextOption(option);
  const double inner = g.width() - 2 * views::kToastMargin;
  layout.beginLayout();
  double height = 0;
  for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
    line.setLineWidth(inner);
    EXPECT_LE(line.naturalTextWidth(), inner);
    height += line.height();
  }
  layout.endLayout();
  EXPECT_LE(height, g.height() - 2 * views::kToastMargin + 1) << "the lines fit the box";
  screenshot(window, "busy_toast");
  views::setOverlayWindowProvider(nullptr);
}

// The words beside a choice's box: the label on its row, right of it.
views::NSLabel* wordsOf(QWidget* panel, QWidget* box) {
  views::NSLabel* words = nullptr;
  for (auto* l : panel->findChildren<views::NSLabel*>()) {
    if (l->text().isEmpty() || l->geometry().center().y() != box->geometry().center().y() || l->x() < box->x()) continue;
    if (!words || l->x() < words->x()) words = l;
  }
  return words;
}

// A click where a person clicks: on whatever widget lies under the point of `top`.
void clickOn(QWidget* top, QPoint p) {
  QWidget* w = top->childAt(p);
  if (!w) w = top;
  clickAt(w, w->mapFrom(top, QPointF(p)));
}

TEST_F(HomeScreensFit, TheSettingsPanel) {
  homeView->panels().clickSetting();
  home::HomeSettingView* panel = homeView->panels().settingView();
  ASSERT_TRUE(panel->isVisible());
  EXPECT_GT(textsShown(panel), 8);
  EXPECT_TEXTS_FIT(panel, "settings_panel");
  // The choices' images stay beside their own labels, none over another's text.
  for (auto* b : {panel->standardBtn(), panel->weakNetworkBtn(), panel->autoConfirmBtn(), panel->needAuthorBtn()}) {
    for (auto* l : panel->findChildren<views::NSLabel*>())
      EXPECT_FALSE(b->geometry().intersects(l->geometry())) << describe(b) << " over " << describe(l);
  }
  EXPECT_LE(panel->logsBtn()->geometry().bottom(), panel->aboutBtn()->geometry().top()) << "the buttons do not overlap";

  // A click on a choice's words chooses it, as one on its box does; the pointer says so.
  struct Choice {
    home::ImageButton* box;
    home::ImageButton* other;  // the choice it takes the place of (none for the check box)
  };
  for (const Choice c : {Choice{panel->weakNetworkBtn(), panel->standardBtn()}, Choice{panel->standardBtn(), panel->weakNetworkBtn()},
                         Choice{panel->needAuthorBtn(), panel->autoConfirmBtn()}, Choice{panel->autoConfirmBtn(), panel->needAuthorBtn()},
                         Choice{panel->bevelBtn(), nullptr}}) {
    views::NSLabel* words = wordsOf(panel, c.box);
    ASSERT_NE(words, nullptr) << describe(c.box);
    SCOPED_TRACE(words->text().toStdString());
    EXPECT_EQ(words->cursor().shape(), c.box->cursor().shape());
    const QString before = c.box->imageName();
    clickOn(panel, words->geometry().center());
    if (c.other) {
      EXPECT_EQ(c.box->imageName(), QStringLiteral("已选择"));
      EXPECT_EQ(c.other->imageName(), QStringLiteral("未选择"));
    } else {
      EXPECT_NE(c.box->imageName(), before);
      clickOn(panel, words->geometry().center());
      EXPECT_EQ(c.box->imageName(), before) << "a second click on the words turns it back";
    }
  }
}

// The about panel shows the program's own icon, not the window tile's "application window" glyph.
TEST_F(HomeScreensFit, TheAboutPanelWithTheProgramsIcon) {
  homeView->panels().clickSetting();
  clickOn(homeView->panels().settingView(), homeView->panels().settingView()->aboutBtn()->geometry().center());
  home::HomeAboutView* about = homeView->panels().aboutView();
  ASSERT_TRUE(about->isVisible());
  auto* logo = about->findChild<QLabel*>(QStringLiteral("logo"));
  ASSERT_NE(logo, nullptr);
  const QImage shown = logo->pixmap().toImage().convertToFormat(QImage::Format_ARGB32);
  ASSERT_FALSE(shown.isNull());
  const QImage icon = views::applicationIcon().pixmap(logo->pixmap().deviceIndependentSize().toSize(), logo->pixmap().devicePixelRatio())
                          .toImage().convertToFormat(QImage::Format_ARGB32);
  EXPECT_EQ(shown, icon) << "the program's icon";
  const QImage glyph = views::imageNamed(QStringLiteral("应用图标")).scaled(shown.size()).toImage().convertToFormat(QImage::Format_ARGB32);
  EXPECT_NE(shown, glyph);
  EXPECT_FALSE(views::applicationIcon().isNull()) << "compiled in, with no icon theme installed";
  EXPECT_TEXTS_FIT(about, "about_panel");
}

// The first-use notice of the extended screen: its texts in the run's language, the card as tall
// as they need, the monitor-only line when it applies; the box's words tick it.
TEST_F(HomeScreensFit, TheFirstUseNoticeOfTheExtendedScreen) {
  ConnectedViewController* screen = connectedScreen();
  ASSERT_NE(screen, nullptr);
  for (bool monitorOnly : {false, true}) {
    SCOPED_TRACE(monitorOnly);
    screen->showCastWarning(monitorOnly, [] {});
    QPointer<CastWarningView> notice = screen->castWarningView();
    ASSERT_NE(notice, nullptr);
    EXPECT_EQ(notice->title()->text(), views::LocalizedQString("提示"));
    EXPECT_TRUE(notice->content()->text().startsWith(views::LocalizedQString(
        "首次使用扩展屏投屏需要完成以下设置：\n系统设置->显示器->\n选择 PivraCast Virtual Display->\n选择 用作扩展显示器")));
    EXPECT_EQ(notice->content()->text().contains(views::LocalizedQString("extendedScreenNoticeMonitorOnly")), monitorOnly);
    if (views::currentLanguage() != "zh-Hans") {
      EXPECT_FALSE(notice->content()->text().contains(QStringLiteral("系统设置"))) << "no macOS steps";
      EXPECT_NE(notice->tips()->text(), QStringLiteral("以后不再提示"));
    }
    EXPECT_GE(notice->bgView()->height(), 200);
    EXPECT_LE(notice->content()->geometry().bottom(), notice->checkBtn()->y()) << "the text stays above the box";
    EXPECT_TEXTS_FIT(window, monitorOnly ? "first_use_notice_monitor_only" : "first_use_notice");
    // The close button keeps room on both sides of its title.
    EXPECT_GE(notice->closeBtn()->width(), QFontMetrics(*notice->closeBtn()->titleFont()).horizontalAdvance(notice->closeBtn()->title()) + 16);

    QWidget* card = notice->bgView();
    const QPoint words = notice->tips()->geometry().center();
    EXPECT_EQ(card->childAt(words)->cursor().shape(), Qt::PointingHandCursor) << "the pointer over the words";
    clickOn(card, words);
    EXPECT_TRUE(notice->checked()) << "a click on the words ticks the box";
    clickOn(card, notice->checkBtn()->geometry().center());
    EXPECT_FALSE(notice->checked()) << "a click on the box itself";
    notice->clickClose();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  }
}

TEST_F(HomeScreensFit, TheApprovalWait) {
  views::setOverlayWindowProvider([w = window] { return w; });
  views::AuthorView::show(nullptr);
  views::AuthorView::setTitle(views::LocalizedQString("等待授权......"));
  drainMainQueue();
  ASSERT_TRUE(views::AuthorView::sharedIntance()->isVisible());
  EXPECT_TEXTS_FIT(window, "approval_wait");
  views::AuthorView::hide();
  drainMainQueue();
  views::setOverlayWindowProvider(nullptr);
}

// The extended screen's failure alert: the command it gives stays on one line, whatever the
// language around it, so it reads (and copies) as the one command it is.
TEST_F(HomeScreensFit, TheExtendedScreensFailureAlertKeepsItsCommandsOnALineEach) {
  display::QtEngineUi ui;
  x11::VirtualDisplayFailure failure{x11::VirtualDisplayFailure::Reason::noModeFits, 1920, 1080, 3840, 1080};
  failure.currentWidth = 1920;
  failure.currentHeight = 1080;
  const QByteArray display = qgetenv("DISPLAY");
  qputenv("DISPLAY", ":99");
  ui.showAlert(views::LocalizedString("extendedScreenFailed"), display::virtualDisplayFailureText(failure), nullptr);
  qputenv("DISPLAY", display);
  QMessageBox* box = ui.currentAlert();
  ASSERT_NE(box, nullptr);
  drainMainQueue();
  QCoreApplication::processEvents();
  auto* info = box->findChild<QLabel*>(QStringLiteral("qt_msgbox_informativelabel"));
  ASSERT_NE(info, nullptr);
  // Xvfb started as large as needed, its screen then brought back to the size there is now.
  const QStringList commands{QStringLiteral("Xvfb :99 -screen 0 3840x1080x24 -noreset &"),
                             QStringLiteral("xrandr -d :99 --newmode 1920x1080 139.15 1920 1968 2000 2080 1080 1083 1088 1115"),
                             QStringLiteral("xrandr -d :99 --addmode screen 1920x1080"),
                             QStringLiteral("xrandr -d :99 --output screen --mode 1920x1080")};
  // The label's lines as it lays them out.
  QString text = info->text();
  EXPECT_TRUE(text.endsWith(commands.join(QLatin1Char('\n')))) << text.toStdString();
  // Only a screen narrower than the commands (the offscreen platform's, 400 wide at scale 2)
  // wraps them: the text then takes what the screen has.
  int widest = 0;
  for (const QString& command : commands) widest = std::max(widest, QFontMetrics(info->font()).horizontalAdvance(command));
  const int room = std::min(880, QGuiApplication::primaryScreen()->availableGeometry().width() - 80);
  if (widest + 4 > room) {
    EXPECT_GE(info->minimumWidth(), room) << "the commands wrap on a screen with room for more";
    screenshot(box, "extended_screen_failure");
    box->close();
    return;
  }
  text.replace(QLatin1Char('\n'), QChar::LineSeparator);
  QTextLayout layout(text, info->font());
  QTextOption option;
  option.setWrapMode(QTextOption::WordWrap);
  layout.setTextOption(option);
  layout.beginLayout();
  for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
    line.setLineWidth(info->contentsRect().width());
    for (const QString& command : commands) {
      const qsizetype at = info->text().indexOf(command);
      ASSERT_GE(at, 0) << command.toStdString();
      EXPECT_FALSE(line.textStart() > at && line.textStart() < at + command.size())
          << "a line begins inside the command: \"" << text.mid(line.textStart(), line.textLength()).toStdString() << "\"";
    }
  }
  layout.endLayout();
  screenshot(box, "extended_screen_failure");
  box->close();
}

// The permission window with every permission missing, and after each "Turn on": the row then
// says what is missing and how to get it, and that fits the row.
TEST(PermissionWindowFits, EveryRowBeforeAndAfterItsTurnOn) {
  auto fake = std::make_shared<permissions::FakePermissionChecker>();
  fake->setAccessibility(false);
  fake->setMicrophone(false);
  fake->setWindowList(permissions::WindowList{{std::nullopt}});
  permissions::setSharedChecker(fake);
  {
    frame::PermissionsWindowController controller;
    QWidget* w = controller.myWindow();
    controller.showWindow();
    auto* view = controller.permissionsViewController();
    EXPECT_TEXTS_FIT(w, "permission_window");
    struct Row {
      QPushButton* button;
      QLabel* content;
      const char* help;
    };
    for (const Row r : {Row{view->auxiliaryFunctionBtn(), view->auxiliaryFunctionContentLab(), "accessibilityMissingHelp"},
                        Row{view->screenRecordingBtn(), view->screenRecordingContentLab(), "screenRecordingMissingHelp"},
                        Row{view->mcBtn(), view->mcContentLab(), "microphoneMissingHelp"}}) {
      SCOPED_TRACE(r.help);
      r.button->click();
      EXPECT_EQ(r.content->text(), views::LocalizedQString(r.help));
    }
    EXPECT_TEXTS_FIT(w, "permission_window_turn_on");
    w->close();
  }
  // What a Wayland desktop says instead, in the accessibility and screen rows: each row's text
  // whole and clear of its row's bottom edge, the button below the rows inside the window.
  struct Session {
    const char* accessibility;
    const char* screen;
  };
  for (const Session s : {Session{"accessibilityNoPortalHelp", "screenShareNoPortal"},
                          Session{"accessibilityMissingPortalHelp", "screenShareNoScreenCast"},
                          Session{"accessibilityDeclinedHelp", ""}}) {
    SCOPED_TRACE(s.accessibility);
    fake->setAccessibilityMissingReason(s.accessibility);
    fake->setScreenRecordingMissingReason(s.screen);
    frame::PermissionsWindowController controller;
    QWidget* w = controller.myWindow();
    controller.showWindow();
    auto* view = controller.permissionsViewController();
    EXPECT_EQ(view->auxiliaryFunctionContentLab()->text(), views::LocalizedQString(s.accessibility));
    const auto cuts = cutTexts(w);
    EXPECT_TRUE(cuts.empty()) << report(cuts);
    for (QLabel* content : {view->auxiliaryFunctionContentLab(), view->screenRecordingContentLab(), view->mcContentLab()}) {
      const int textBottom = content->y() + content->heightForWidth(content->width());
      EXPECT_LE(textBottom + 6, content->parentWidget()->height())
          << content->text().toStdString() << ": its last line touches the row's edge";
    }
    EXPECT_LE(view->continueBtn()->geometry().bottom(), w->height() - 8);
    if (std::string(s.accessibility) == "accessibilityNoPortalHelp") screenshot(w, "permission_window_wayland_no_portal");
    w->close();
  }
  permissions::setSharedChecker(nullptr);
}

TEST_F(HomeScreensFit, TheCodeEntryOverlay) {
  homeView->enterView()->showOver(homeView);
  EXPECT_TEXTS_FIT(window, "code_entry");
}

TEST_F(HomeScreensFit, TheConnectedScreenItsSoundChooserAndTheUploadSheet) {
  ConnectedViewController* screen = connectedScreen();
  ASSERT_NE(screen, nullptr);
  info.setDeviceName(std::string("Room 1"));
  EXPECT_TEXTS_FIT(window, "connected_screen");
  clickAt(screen->voiceBgView(), QPointF(10, 10));
  ASSERT_NE(screen->voiceList(), nullptr);
  EXPECT_TEXTS_FIT(window, "connected_sound_chooser");
  screen->closeSoundChooser();

  screen->showUploadSheet(views::LocalizedString("uploading"), views::LocalizedString("uploadCancel"), [](int64_t) {});
  screen->setUploadSheetText(ftp::uploadProgressText(views::LocalizedString("uploadProgress"), 0.456f));
  ASSERT_NE(screen->alert(), nullptr);
  EXPECT_TEXTS_FIT(window, "upload_sheet");
  screen->closeUploadSheet();
}

// A tile that cannot cast on this desktop says why in its own place while the pointer rests on
// it: each reason whole inside the tile.
TEST_F(HomeScreensFit, TheTilesThatCannotCastSayWhyInsideThemselves) {
  ConnectedViewController* screen = connectedScreen();
  ASSERT_NE(screen, nullptr);
  const std::vector<std::tuple<CastType, QWidget*, const char*>> tiles{
      {CastTypeDesktop, screen->windowBgView(), "screenShareNoPortal"},
      {CastTypeAppWindow, screen->appWindowBgView(), "screenShareNoPortalWindow"},
      {CastTypeDesktop, screen->windowBgView(), "screenShareNoScreenCast"},
      {CastTypeAppWindow, screen->appWindowBgView(), "screenShareNoScreenCastWindow"}};
  for (const auto& [type, tile, key] : tiles) {
    SCOPED_TRACE(key);
    screen->setTileUnavailable(type, key);
    QEvent enter(QEvent::Enter);
    QCoreApplication::sendEvent(tile, &enter);
    const auto* reason = tile->findChild<views::NSLabel*>();
    ASSERT_NE(reason, nullptr);
    ASSERT_TRUE(reason->isVisible()) << "the tile says nothing";
    EXPECT_EQ(reason->text(), views::LocalizedQString(key));
    EXPECT_LE(reason->intrinsicContentSize().height(), reason->height()) << "the reason is cut";
    EXPECT_TRUE(tile->rect().contains(reason->geometry().translated(reason->parentWidget()->pos()))) << "beyond the tile";
    EXPECT_TEXTS_FIT(window, std::string("connected_tile_reason_") + key);
    QEvent leave(QEvent::Leave);
    QCoreApplication::sendEvent(tile, &leave);
    EXPECT_FALSE(reason->isVisible());
  }
}

// Qt's locale is the system's where it is of the program's language, else the language's own.
TEST(QtLocale, FollowsTheProgramsLanguage) {
  const QLocale c = QLocale::c();
  EXPECT_EQ(views::qtLocaleFor("ja", c), QLocale(QLocale::Japanese, QLocale::Japan));
  EXPECT_EQ(views::qtLocaleFor("zh-Hans", c).script(), QLocale::SimplifiedChineseScript);
  EXPECT_EQ(views::qtLocaleFor("zh-Hans", c).territory(), QLocale::China);
  EXPECT_EQ(views::qtLocaleFor("en", QLocale(QLocale::German, QLocale::Germany)), QLocale(QLocale::English, QLocale::UnitedStates));
  EXPECT_EQ(views::qtLocaleFor("en", QLocale(QLocale::English, QLocale::UnitedKingdom)),
            QLocale(QLocale::English, QLocale::UnitedKingdom));
  EXPECT_EQ(views::qtLocaleFor("ja", QLocale(QLocale::Japanese, QLocale::Japan)), QLocale(QLocale::Japanese, QLocale::Japan));
  EXPECT_EQ(views::qtLocaleFor("zh-Hans", QLocale(QLocale::Chinese, QLocale::TraditionalChineseScript, QLocale::Taiwan)).script(),
            QLocale::SimplifiedChineseScript);
}

// The open panel's box of file kinds shows its one kind whole; its own texts (Qt's) are in the
// run's language, and each column of a listed file shows whole: a size of hundreds of MiB, a date
// with its time.
TEST_F(HomeScreensFit, TheOpenPanelsKindOfFilesItsTextsAndColumns) {
  const bool translated = views::installQtTranslations();
  EXPECT_EQ(translated, views::currentLanguage() != "en") << "qt6-translations-l10n gives Qt's texts in the language";
  const QString folder = QDir::temp().filePath(QStringLiteral("pivra-open-panel-%1").arg(::getpid()));
  QDir(folder).removeRecursively();
  ASSERT_TRUE(QDir().mkpath(folder));
  {
    QFile big(folder + QStringLiteral("/The yearly report of the committee.pdf"));
    ASSERT_TRUE(big.open(QIODevice::WriteOnly));
    ASSERT_TRUE(big.resize(qint64(300) * 1024 * 1024 + 12345));  // sparse: no 300 MiB written
  }
  ConnectedViewController* screen = connectedScreen();
  ASSERT_NE(screen, nullptr);
  screen->pickFile(ftp::kFilePushFileTypes, [](std::optional<std::string>) {});
  QFileDialog* panel = screen->openPanel();
  ASSERT_NE(panel, nullptr);
  panel->setDirectory(folder);
  auto* kinds = panel->findChild<QComboBox*>("fileTypeCombo");
  ASSERT_NE(kinds, nullptr);
  auto* files = panel->findChild<QTreeView*>("treeView");
  ASSERT_NE(files, nullptr);
  ASSERT_TRUE(runUntil([&] { return files->model()->rowCount(files->rootIndex()) == 1; }, 10000ms)) << "the file is listed";
  drainMainQueue();
  QCoreApplication::processEvents();
  QStyleOptionComboBox opt;
  opt.initFrom(kinds);
  opt.editable = kinds->isEditable();
  opt.currentText = kinds->currentText();
  const QRect field = kinds->style()->subControlRect(QStyle::CC_ComboBox, &opt, QStyle::SC_ComboBoxEditField, kinds);
  EXPECT_FALSE(kinds->currentText().contains(QLatin1Char('['))) << "a name, not patterns";
  EXPECT_LE(QFontMetrics(kinds->font()).horizontalAdvance(kinds->currentText()), field.width())
      << "\"" << kinds->currentText().toStdString() << "\" in " << field.width();

  // A file's kind, size and date as the run's language writes them (the run's LANG is C.UTF-8,
  // whose locale is English: Qt's locale follows the language).
  EXPECT_EQ(QLocale(), views::qtLocaleFor(views::currentLanguage(), QLocale::system()));
  {
    const QFileInfo file(folder + QStringLiteral("/The yearly report of the committee.pdf"));
    const QString size = files->model()->index(0, 1, files->rootIndex()).data().toString();
    const QString kind = files->model()->index(0, 2, files->rootIndex()).data().toString();
    const QString date = files->model()->index(0, 3, files->rootIndex()).data().toString();
    EXPECT_EQ(size, QLocale().formattedDataSize(file.size()));
    EXPECT_EQ(date, QLocale().toString(file.lastModified(), QLocale::ShortFormat));
    if (views::currentLanguage() != "en") {
      const QLocale english(QLocale::English, QLocale::UnitedStates);
      EXPECT_NE(kind, QStringLiteral("PDF document")) << "the kind in English";
      for (const QLocale& other : {english, QLocale::c()})
        EXPECT_NE(date, other.toString(file.lastModified(), QLocale::ShortFormat)) << "the date in " << other.name().toStdString();
    }
  }
  if (views::currentLanguage() != "en") {
    EXPECT_NE(panel->labelText(QFileDialog::LookIn), QStringLiteral("Look in:"));
    EXPECT_NE(panel->labelText(QFileDialog::FileName), QStringLiteral("File &name:"));
    EXPECT_NE(panel->labelText(QFileDialog::FileType), QStringLiteral("Files of type:"));
    EXPECT_NE(panel->labelText(QFileDialog::Reject), QStringLiteral("&Cancel"));
  }
  // Each column but the name's as wide as its widest text, the name's header shown whole too,
  // on a screen with room for the panel (the offscreen screen at scale 2 is 400 points wide).
  if (panel->screen()->availableGeometry().width() < 780) {
    screenshot(panel, "open_panel");
    panel->reject();
    QDir(folder).removeRecursively();
    return;
  }
  EXPECT_GE(panel->width(), 700) << "the panel takes the room the screen gives it";
  const QModelIndex row = files->model()->index(0, 0, files->rootIndex());
  QHeaderView* columns = files->header();
  for (int c = 1; c < columns->count(); ++c) {
    const QModelIndex cell = files->model()->index(row.row(), c, files->rootIndex());
    SCOPED_TRACE(cell.data().toString().toStdString());
    QStyleOptionViewItem item;
    item.initFrom(files);
    item.font = files->font();
    item.fontMetrics = files->fontMetrics();
    EXPECT_GE(columns->sectionSize(c), files->itemDelegateForIndex(cell)->sizeHint(item, cell).width()) << "column " << c << " cut";
    EXPECT_GE(columns->sectionSize(c), columns->sectionSizeHint(c)) << "the heading of column " << c << " cut";
  }
  EXPECT_GE(columns->sectionSize(0), columns->sectionSizeHint(0));
  // The places on the left with their names whole.
  auto* places = panel->findChild<QListView*>("sidebar");
  ASSERT_NE(places, nullptr);
  for (int r = 0; r < places->model()->rowCount(); ++r) {
    const QModelIndex place = places->model()->index(r, 0);
    const QRect shown = places->visualRect(place);
    QStyleOptionViewItem item;
    item.initFrom(places);
    item.decorationSize = places->iconSize();
    item.features = QStyleOptionViewItem::HasDisplay | QStyleOptionViewItem::HasDecoration;
    // The delegate's measure leaves out the margins the view draws the row with.
    EXPECT_LE(places->itemDelegateForIndex(place)->sizeHint(item, place).width() + 12, places->viewport()->width())
        << "\"" << place.data().toString().toStdString() << "\" cut (" << shown.width() << " shown)";
  }
  EXPECT_LE(columns->length(), files->viewport()->width() + 1) << "no column past the view's edge";
  screenshot(panel, "open_panel");
  panel->reject();
  QDir(folder).removeRecursively();
}

TEST_F(HomeScreensFit, TheWindowPickerWithWindowsAndWithNone) {
  ConnectedViewController* screen = connectedScreen();
  ASSERT_NE(screen, nullptr);
  auto list = std::make_shared<x11::FakeWindowList>();
  x11::WindowRecord editor;
  editor.windowId = 11;
  editor.ownerName = "Text Editor";
  editor.width = 640, editor.height = 480;
  editor.pid = 4242;
  editor.managed = true;
  x11::WindowRecord box = editor;
  box.windowId = 12;
  box.ownerName = "Xmessage";
  box.width = 277, box.height = 68;
  list->addWindow(editor);
  list->addWindow(box);
  views::WIndowManager::setWindowList(list);
  views::WIndowManager::getAppWindowWithVC(screen, {134, 97, 423, 303}, [](const views::AppWindowInfo&) {});
  auto* panel = screen->findChild<views::ApplicationListView*>();
  ASSERT_NE(panel, nullptr);
  EXPECT_EQ(panel->numberOfRows(), 2);
  EXPECT_TEXTS_FIT(window, "window_picker");
  panel->clickBack();
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);

  // More windows than the panel shows at once: the rows sit beside the scroll bar, and each is as
  // tall as its title needs at that narrower width. A title that fits on one line at the panel's
  // width but not beside the scroll bar wraps into a row that holds both its lines.
  auto listOf = [&](const std::string& longTitle) {
    auto many = std::make_shared<x11::FakeWindowList>();
    for (int i = 0; i < 9; ++i) {
      x11::WindowRecord w = editor;
      w.windowId = 20 + i;
      w.ownerName = i == 4 ? longTitle : "Terminal " + std::to_string(i);
      many->addWindow(w);
    }
    return many;
  };
  views::WIndowManager::setWindowList(listOf("Terminal"));
  views::WIndowManager::getAppWindowWithVC(screen, {134, 97, 423, 303}, [](const views::AppWindowInfo&) {});
  panel = screen->findChild<views::ApplicationListView*>();
  ASSERT_NE(panel, nullptr);
  QCoreApplication::processEvents();
  auto* scroll = panel->findChild<QScrollArea*>();
  ASSERT_NE(scroll, nullptr);
  ASSERT_TRUE(scroll->verticalScrollBar()->isVisibleTo(panel)) << "the rows are taller than the panel";
  // The title's room in a row: the row less the thumbnail before it and the margin after it.
  const int besideTheBar = panel->cellAt(0)->bgView()->width() - panel->cellAt(0)->title()->x() - 15;
  const int wholeWidth = besideTheBar + scroll->width() - scroll->viewport()->width();
  const QFontMetrics metrics(panel->cellAt(0)->title()->font());
  std::string longTitle = "Quarterly report draft - revised - LibreOffice";
  while (metrics.horizontalAdvance(QString::fromStdString(longTitle)) <= besideTheBar) longTitle += "i";
  ASSERT_LE(metrics.horizontalAdvance(QString::fromStdString(longTitle)), wholeWidth) << "one line at the panel's width";
  panel->clickBack();
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);

  views::WIndowManager::setWindowList(listOf(longTitle));
  views::WIndowManager::getAppWindowWithVC(screen, {134, 97, 423, 303}, [](const views::AppWindowInfo&) {});
  panel = screen->findChild<views::ApplicationListView*>();
  ASSERT_NE(panel, nullptr);
  ASSERT_EQ(panel->numberOfRows(), 9);
  QCoreApplication::processEvents();
  scroll = panel->findChild<QScrollArea*>();
  ASSERT_NE(scroll, nullptr);
  for (int r = 0; r < panel->numberOfRows(); ++r) {
    views::ApplicationListCell* cell = panel->cellAt(r);
    ASSERT_NE(cell, nullptr);
    SCOPED_TRACE(cell->title()->text().toStdString());
    EXPECT_LE(cell->geometry().right(), scroll->viewport()->width()) << "the row beside the scroll bar";
    const QRect lines = QFontMetrics(cell->title()->font())
                            .boundingRect(QRect(0, 0, cell->title()->width(), 10000), Qt::TextWordWrap, cell->title()->text());
    EXPECT_LE(lines.height(), cell->title()->height()) << "the title's lines all shown";
    EXPECT_GE(cell->title()->geometry().top(), 0);
    EXPECT_LE(cell->title()->geometry().bottom(), cell->bgView()->height()) << "the text within its row";
    EXPECT_GE(cell->bgView()->height(), cell->title()->height() + 12) << "a gap above and below the title";
  }
  EXPECT_GT(panel->cellAt(4)->height(), panel->cellAt(3)->height()) << "the long title's row grew for its second line";
  scroll->ensureWidgetVisible(panel->cellAt(4));
  QCoreApplication::processEvents();
  EXPECT_TEXTS_FIT(window, "window_picker_scrolled");
  panel->clickBack();
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);

  // Nothing to offer: the panel says so, whole.
  auto none = std::make_shared<x11::FakeWindowList>();
  x11::WindowRecord tiny = editor;
  tiny.managed = false;
  tiny.width = tiny.height = 50;
  none->addWindow(tiny);
  views::WIndowManager::setWindowList(none);
  views::WIndowManager::getAppWindowWithVC(screen, {134, 97, 423, 303}, [](const views::AppWindowInfo&) {});
  panel = screen->findChild<views::ApplicationListView*>();
  ASSERT_NE(panel, nullptr);
  ASSERT_TRUE(panel->emptyLabel()->isVisibleTo(panel));
  EXPECT_LE(panel->emptyLabel()->geometry().bottom(), panel->height()) << "inside the panel";
  EXPECT_TEXTS_FIT(window, "window_picker_empty");
  panel->clickBack();
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);

  // A session that lists no windows (Wayland): the one row, the instruction to pick the window in
  // the system's dialog, shows whole.
  struct Unlisted : x11::FakeWindowList {
    bool listsWindows() const override { return false; }
  };
  views::WIndowManager::setWindowList(std::make_shared<Unlisted>());
  views::WIndowManager::getAppWindowWithVC(screen, {134, 97, 423, 303}, [](const views::AppWindowInfo&) {});
  panel = screen->findChild<views::ApplicationListView*>();
  ASSERT_NE(panel, nullptr);
  ASSERT_EQ(panel->numberOfRows(), 1);
  views::ApplicationListCell* row = panel->cellAt(0);
  ASSERT_NE(row, nullptr);
  EXPECT_EQ(row->title()->text(), views::LocalizedQString("systemPicksWindow"));
  EXPECT_LE(row->title()->geometry().bottom(), row->bgView()->height()) << "the text within its row";
  EXPECT_TEXTS_FIT(window, "window_picker_system_row");
}

// ---- the casting screen, its choosers and its hover hints -------------------------------------

class CastScreenFits : public CastControllerTest {
 protected:
  void SetUp() override {
    CastControllerTest::SetUp();
    info.setCastLines(2);
    info.setDeviceName(std::string("Room 1"));
    host = new QWidget;
    host->setAutoFillBackground(true);
    QPalette pal = host->palette();
    pal.setColor(QPalette::Window, QColor(241, 243, 245));
    host->setPalette(pal);
    host->resize(691, 520);
    auto d = deps();
    d.localized = [](const std::string& k) { return views::LocalizedString(k); };
    cast = new ScreenCastViewController(d, host);
    cast->setMinimiseMainWindow([] {});
    cast->setScreens({screen("main", 1)});
    cast->setIsMainScreen(true);
    cast->setCastType(CastTypeDesktop);
    cast->viewDidLoad();
    cast->setGeometry(host->rect());
    host->show();
    drainMainQueue();
  }
  void TearDown() override {
    CastControllerTest::TearDown();
    delete host.data();
    drainMainQueue();
  }
  QPointer<QWidget> host;
  QPointer<ScreenCastViewController> cast;
};

TEST_F(CastScreenFits, TheControlsBothChoosersAndTheHoverHints) {
  EXPECT_TEXTS_FIT(host.data(), "cast_screen");
  clickAt(cast->changeVideoBtn(), QPointF(10, 10));
  clickAt(cast->changeWindowBtn(), QPointF(10, 10));
  ASSERT_NE(cast->voiceList(), nullptr);
  ASSERT_NE(cast->windowList(), nullptr);
  // Each chooser as wide as its control: the control itself has the room for its texts.
  EXPECT_EQ(cast->windowList()->width(), cast->changeWindowBtn()->width());
  EXPECT_EQ(cast->voiceList()->width(), cast->changeVideoBtn()->width());
  EXPECT_TEXTS_FIT(host.data(), "cast_choosers");
  for (const char* control : {"pause", "fullScreen", "end"}) {
    QLabel* c = std::string(control) == "pause" ? cast->pauseBtn()
                : std::string(control) == "end" ? cast->endBtn()
                                                : cast->fullScreenBtn();
    QEnterEvent enter(QPointF(5, 5), QPointF(5, 5), c->mapToGlobal(QPointF(5, 5)));
    QApplication::sendEvent(c, &enter);
    ASSERT_TRUE(views::Hover::sharedManager()->isVisible());
    EXPECT_TEXTS_FIT(host.data(), std::string("cast_hover_") + control);
    QEvent leave(QEvent::Leave);
    QApplication::sendEvent(c, &leave);
  }
}

}  // namespace
}  // namespace pivra::test
