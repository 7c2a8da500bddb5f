#include "Screen/vc/connected/ui/ConnectedViewController.h"

#include <QDir>
#include <QEvent>
#include <QFileInfo>
#include <QGuiApplication>
#include <QHeaderView>
#include <QListView>
#include <QSplitter>
#include <QScreen>
#include <QTreeView>
#include <QFontMetrics>
#include <QFileSystemModel>
#include <QGraphicsOpacityEffect>
#include <QIdentityProxyModel>
#include <QLocale>
#include <QMouseEvent>

#include "Screen/vc/cast/ui/ScreenCastViewController.h"
#include "Screen/vc/connected/ui/CastWarningView.h"
#include "Screen/vc/connected/ui/UploadSheetView.h"
#include "Screen/vc/reverse/ui/ReverseScreenViewController.h"
#include "frame/AppDelegate.h"
#include "platform/log/log.h"
#include "views/BlockingEventsView.h"
#include "views/Images.h"
#include "views/JPFont.h"
#include "views/ListSelectView.h"
#include "views/LocalizedQString.h"
#include "views/NSLabel.h"
#include "views/SmallViews.h"
#include "views/WIndowManager.h"
#include "views/WindowFront.h"

namespace pivra {

namespace {

const QColor kBackground(241, 243, 245);
const QColor kInk(51, 51, 51);
const QColor kAccent(55, 114, 251);

constexpr int kTileWidth = 190;
constexpr int kTileHeight = 150;
constexpr int kTileGap = 20;
constexpr int kTilesTop = 110;
constexpr int kTileIcon = 56;
constexpr int kSoundTop = 280;
constexpr int kSoundHeight = 44;
constexpr int kBottomHeight = 72;
constexpr int kButtonWidth = 150;
constexpr int kButtonHeight = 36;

QLabel* textLabel(QWidget* parent, int size) {
  auto* l = new QLabel(parent);
  l->setTextFormat(Qt::PlainText);
  l->setAlignment(Qt::AlignCenter);
  l->setFont(views::JPFont::getJPFontWithFontSize(size));
  QPalette p = l->palette();
  p.setColor(QPalette::WindowText, kInk);
  l->setPalette(p);
  return l;
}

QLabel* imageLabel(QWidget* parent, const char* name, int side) {
  auto* l = new QLabel(parent);
  l->setAlignment(Qt::AlignCenter);
  const QPixmap pm = views::imageNamed(QString::fromUtf8(name));
  if (!pm.isNull()) l->setPixmap(pm.scaled(side, side, Qt::KeepAspectRatio, Qt::SmoothTransformation));
  l->setProperty("pivraImageName", QString::fromUtf8(name));
  return l;
}

// The open panel's name for the kinds of file a push takes.
constexpr const char* kKeyFilePushTypes = "filePushFileTypes";

// The folder the last pushed file came from, for the next open panel (empty: none yet).
QString& lastPushFolder() {
  static QString folder;
  return folder;
}

QPushButton* button(QWidget* parent, const char* key, bool filled) {
  auto* b = new QPushButton(views::LocalizedQString(key), parent);
  b->setFont(views::JPFont::getJPFontWithFontSize(14));
  b->setCursor(Qt::PointingHandCursor);
  b->setStyleSheet(filled ? "QPushButton { background: rgb(55,114,251); color: white; border: none; border-radius: 4px; }"
                            "QPushButton:pressed { background: rgb(44,92,201); }"
                          : "QPushButton { background: white; color: rgb(55,114,251); border: 1px solid rgb(55,114,251);"
                            " border-radius: 4px; }"
                            "QPushButton:pressed { background: rgb(232,239,254); }");
  return b;
}

}  // namespace

// The controller's view: forwards to the widget while it exists.
class ConnectedViewController::Bridge final : public ConnectedScreenView {
 public:
  explicit Bridge(ConnectedViewController* w) : w_(w) {}
  void setDeviceName(const std::string& name) override {
    if (w_) w_->setDeviceName(name);
  }
  void setVoiceLabel(const std::string& key) override {
    if (w_) w_->setVoiceLabel(key);
  }
  void setBackPlayHidden(bool hidden) override {
    if (w_) w_->setBackPlayHidden(hidden);
  }
  void setFilePushHidden(bool hidden) override {
    if (w_) w_->setFilePushHidden(hidden);
  }
  void openReverseWindow() override {
    if (w_) w_->openReverseWindow();
  }
  void closeReverseWindow() override {
    if (w_) w_->closeReverseWindow();
  }
  void forgetReverseWindow() override {
    if (w_) w_->forgetReverseWindow();
  }
  void bringHomeWindowToFront() override {
    if (w_) w_->bringHomeWindowToFront();
  }
  void endShownCastScreen() override {
    if (w_) w_->endShownCastScreen();
  }
  void removeFromParent() override {
    if (w_) w_->removeFromParent();
  }
  void openSoundChooser(std::vector<views::ListSelectEntry> entries,
                        std::function<void(const views::ListSelectEntry&)> picked) override {
    if (w_) w_->openSoundChooser(std::move(entries), std::move(picked));
  }
  void closeSoundChooser() override {
    if (w_) w_->closeSoundChooser();
  }
  void showCastWarning(bool monitorOnly, std::function<void()> onClosed) override {
    if (w_) w_->showCastWarning(monitorOnly, std::move(onClosed));
  }
  void setTileUnavailable(CastType type, const std::string& why) override {
    if (w_) w_->setTileUnavailable(type, why);
  }

 private:
  QPointer<ConnectedViewController> w_;
};

// The window picker over this screen's view.
class ConnectedViewController::Picker final : public ConnectedWindowPicker {
 public:
  explicit Picker(ConnectedViewController* w) : w_(w) {}
  void getAppWindow(const views::Rect& frame, std::function<void(const views::AppWindowInfo&)> picked) override {
    if (!w_) {
      if (picked) picked({});
      return;
    }
    views::WIndowManager::getAppWindowWithVC(w_, frame, std::move(picked));
  }

 private:
  QPointer<ConnectedViewController> w_;
};

class ConnectedViewController::CastScreenPush final : public ConnectedCastScreen {
 public:
  explicit CastScreenPush(ConnectedViewController* w) : w_(w) {}
  void pushCastScreen(const CastSource& source, std::function<void()> stopScreen) override {
    if (w_) w_->pushCastScreen(source, std::move(stopScreen));
  }

 private:
  QPointer<ConnectedViewController> w_;
};

class ConnectedViewController::FilePushPanels final : public ConnectedFilePushPanels {
 public:
  explicit FilePushPanels(ConnectedViewController* w) : w_(w) {}
  void pickFile(const std::vector<std::string>& fileTypes,
                std::function<void(std::optional<std::string>)> picked) override {
    if (!w_) {
      if (picked) picked(std::nullopt);
      return;
    }
    w_->pickFile(fileTypes, std::move(picked));
  }
  void showUploadSheet(const std::string& message, const std::string& button,
                       std::function<void(int64_t)> ended) override {
    if (w_) w_->showUploadSheet(message, button, std::move(ended));
  }
  void setUploadSheetText(const std::string& text) override {
    if (w_) w_->setUploadSheetText(text);
  }
  void closeUploadSheet() override {
    if (w_) w_->closeUploadSheet();
  }

 private:
  QPointer<ConnectedViewController> w_;
};

ConnectedViewController::ConnectedViewController(QWidget* parent)
    : ConnectedViewController(ConnectedScreenController::Dependencies{}, parent) {}

ConnectedViewController::ConnectedViewController(ConnectedScreenController::Dependencies deps, QWidget* parent)
    : QWidget(parent), controller_(ConnectedScreenController::create(std::move(deps))) {
  bridge_ = std::make_shared<Bridge>(this);
  controller_->setWindowPicker(std::make_shared<Picker>(this));
  controller_->setCastScreen(std::make_shared<CastScreenPush>(this));
  controller_->setFilePushPanels(std::make_shared<FilePushPanels>(this));
  setAutoFillBackground(true);
  QPalette p = palette();
  p.setColor(QPalette::Window, kBackground);
  setPalette(p);
}

ConnectedViewController::~ConnectedViewController() {
  closeFilePushPanels();
  bridge_.reset();
  // A reverse window left open goes with the screen (its close ends the reverse cast).
  if (reverseScreenWindow_) reverseScreenWindow_->close();
  reverseController_.reset();
}

void ConnectedViewController::viewDidLoad() {
  if (loaded_) return;
  loaded_ = true;
  build();
  controller_->viewDidLoad(bridge_);
  layoutViews();
}

void ConnectedViewController::build() {
  // Behind everything: a click on an empty part of the screen goes no further.
  blockingEventsView_ = new views::BlockingEventsView(this);
  blockingEventsView_->lower();

  bottomView_ = new QWidget(this);
  bottomView_->setAutoFillBackground(true);
  QPalette white = bottomView_->palette();
  white.setColor(QPalette::Window, Qt::white);
  bottomView_->setPalette(white);

  titleView_ = new QWidget(this);
  connectedLabel_ = new views::NSLabel(titleView_);
  connectedLabel_->setTextColor(kInk);
  connectedLabel_->setBackgroundColor(Qt::transparent);
  connectedLabel_->setText(views::LocalizedQString(connectedui::kKeyConnected));
  connectedLabel_->setFont(views::JPFont::getJPFontWithFontSize(18));
  deviceNameLabel_ = new views::NSLabel(titleView_);
  deviceNameLabel_->setTextColor(kAccent);
  deviceNameLabel_->setBackgroundColor(Qt::transparent);
  deviceNameLabel_->setText(QString());
  deviceNameLabel_->setFont(views::JPFont::getJPFontWithFontSize(18));

  windowBgView_ = new views::FilledView(Qt::white, 4, this, views::FilledView::Clicks::ToParent);
  windowIcon_ = imageLabel(windowBgView_, connectedui::kImageDesktop, kTileIcon);
  screenLabel_ = textLabel(windowBgView_, 14);
  screenLabel_->setText(views::LocalizedQString(connectedui::kKeyDesktop));

  entensionWindowBgView_ = new views::FilledView(Qt::white, 4, this, views::FilledView::Clicks::ToParent);
  entensionIcon_ = imageLabel(entensionWindowBgView_, connectedui::kImageExtended, kTileIcon);
  reverseScreenLabel_ = textLabel(entensionWindowBgView_, 14);
  reverseScreenLabel_->setText(views::LocalizedQString(connectedui::kKeyExtended));

  appWindowBgView_ = new views::FilledView(Qt::white, 4, this, views::FilledView::Clicks::ToParent);
  appWindowIcon_ = imageLabel(appWindowBgView_, connectedui::kImageApp, kTileIcon);
  appWindowLabel_ = textLabel(appWindowBgView_, 14);
  appWindowLabel_->setText(views::LocalizedQString(connectedui::kKeyApp));

  voiceBgView_ = new views::FilledView(Qt::white, 4, this, views::FilledView::Clicks::ToParent);
  voiceIcon_ = imageLabel(voiceBgView_, connectedui::kImageSound, 24);
  voiceLabel_ = textLabel(voiceBgView_, 14);
  voiceLabel_->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);

  backPlayBtn_ = button(bottomView_, connectedui::kKeyReverse, false);
  filePushBtn_ = button(bottomView_, connectedui::kKeyFilePush, false);
  disconnectBtn_ = button(bottomView_, connectedui::kKeyDisconnect, true);
  // Titled as the receiver's software calls it; it has no action of its own here.
  workCastBtn_ = button(bottomView_, connectedui::kKeyWorkCast, false);
  workCastBtn_->hide();

  connect(disconnectBtn_, &QPushButton::clicked, this, [this] { controller_->clickDisconnect(); });
  connect(backPlayBtn_, &QPushButton::clicked, this, [this] { controller_->clickBackPlay(); });
  connect(filePushBtn_, &QPushButton::clicked, this, [this] { controller_->clickFilePush(); });

  for (QWidget* w : {windowBgView_, static_cast<QWidget*>(screenLabel_), entensionWindowBgView_,
                     static_cast<QWidget*>(reverseScreenLabel_), appWindowBgView_, voiceBgView_}) {
    w->installEventFilter(this);
    w->setCursor(Qt::PointingHandCursor);
  }
}

void ConnectedViewController::resizeEvent(QResizeEvent*) {
  if (!loaded_) return;
  layoutViews();
  if (auto* cast = castScreen()) cast->setGeometry(rect());
  if (alert_) alert_->setGeometry(rect());
}

void ConnectedViewController::showEvent(QShowEvent*) {
  // The window's close is heard here: it ends what waits on the window (the desktop's dialog).
  if (QWidget* top = window(); top && top != this && top != watchedWindow_) {
    if (watchedWindow_) watchedWindow_->removeEventFilter(this);
    watchedWindow_ = top;
    top->installEventFilter(this);
  }
  if (loaded_) controller_->viewDidAppear();
}

void ConnectedViewController::layoutViews() {
  if (!titleView_) return;
  blockingEventsView_->setGeometry(rect());
  blockingEventsView_->lower();

  // Title row: centred, 55 below the top; the connected text, 10 points, the name (cut to
  // what the window has left).
  views::layOutTitleRow(titleView_, connectedLabel_, deviceNameLabel_, 55);

  // The tiles grow (alike) where a language's name of a cast type needs more than their width.
  int tileWidth = kTileWidth;
  for (QLabel* label : {screenLabel_, reverseScreenLabel_, appWindowLabel_})
    tileWidth = std::max(tileWidth, QFontMetrics(label->font()).horizontalAdvance(label->text()) + 16);
  const int tilesW = 3 * tileWidth + 2 * kTileGap;
  const int x0 = (width() - tilesW) / 2;
  int x = x0;
  for (auto [tile, icon, label] : {std::tuple{windowBgView_, windowIcon_, screenLabel_},
                                   std::tuple{entensionWindowBgView_, entensionIcon_, reverseScreenLabel_},
                                   std::tuple{appWindowBgView_, appWindowIcon_, appWindowLabel_}}) {
    tile->setGeometry(x, kTilesTop, tileWidth, kTileHeight);
    icon->setGeometry((tileWidth - kTileIcon) / 2, 30, kTileIcon, kTileIcon);
    label->setGeometry(8, 100, tileWidth - 16, 28);
    x += tileWidth + kTileGap;
  }

  voiceBgView_->setGeometry(x0, kSoundTop, tileWidth, kSoundHeight);
  voiceIcon_->setGeometry(14, (kSoundHeight - 24) / 2, 24, 24);
  voiceLabel_->setGeometry(48, 0, tileWidth - 56, kSoundHeight);

  bottomView_->setGeometry(0, height() - kBottomHeight, width(), kBottomHeight);
  const int by = (kBottomHeight - kButtonHeight) / 2;
  backPlayBtn_->setGeometry(x0, by, kButtonWidth, kButtonHeight);
  // The file-push button takes the reverse button's place when that one is hidden.
  const int pushX = backPlayBtn_->isHidden() ? x0 : x0 + kButtonWidth + 12;
  filePushBtn_->setGeometry(pushX, by, kButtonWidth, kButtonHeight);
  workCastBtn_->setGeometry(pushX + kButtonWidth + 12, by, kButtonWidth, kButtonHeight);
  disconnectBtn_->setGeometry(x0 + tilesW - kButtonWidth, by, kButtonWidth, kButtonHeight);
  // The open chooser follows the sound area: its top 7 below the area's bottom.
  if (voiceList_) {
    voiceList_->move(voiceBgView_->x(), voiceBgView_->geometry().bottom() + 1 + 7);
    voiceList_->raise();
  }
}

// ---- the controller's calls ----------------------------------------------------------------------

void ConnectedViewController::setDeviceName(const std::string& name) {
  if (!deviceNameLabel_) return;
  deviceNameLabel_->setText(QString::fromStdString(name));
  layoutViews();
}

void ConnectedViewController::setVoiceLabel(const std::string& key) {
  if (voiceLabel_) voiceLabel_->setText(views::LocalizedQString(key));
}

void ConnectedViewController::setBackPlayHidden(bool hidden) {
  if (!backPlayBtn_) return;
  backPlayBtn_->setHidden(hidden);
  layoutViews();
}

void ConnectedViewController::setFilePushHidden(bool hidden) {
  if (!filePushBtn_) return;
  filePushBtn_->setHidden(hidden);
  layoutViews();
}

void ConnectedViewController::openReverseWindow() {
  if (reverseController_) return;
  reverseController_ = std::make_unique<reverse::ReverseScreenWindowController>(controller_->session());
  reverseScreenWindow_ = reverseController_->window();
  // The kept window (overlays and toasts appear there), in front; the home window hides until
  // the reverse window closes.
  reverseController_->showAsKeptWindow();
}

void ConnectedViewController::closeReverseWindow() {
  // Its close posts "KReverseWindowWillCloseNotification" before returning: the reverse cast
  // ends (BYE) and the controller forgets the window.
  if (reverseScreenWindow_) reverseScreenWindow_->close();
}

void ConnectedViewController::forgetReverseWindow() {
  reverseScreenWindow_ = nullptr;
  // Possibly inside the window's close: its controller defers the window's deletion.
  reverseController_.reset();
}

void ConnectedViewController::bringHomeWindowToFront() {
  auto* root = frame::AppDelegate::shareAppDelegate().rootViewController();
  QWidget* home = root ? root->window() : window();
  // Back from the task bar too, where a cast's start put it.
  views::makeKeyAndOrderFront(home);
  // The cast or the reverse window is over: keys come to this screen.
  setFocus(Qt::OtherFocusReason);
}

ScreenCastViewController* ConnectedViewController::castScreen() const {
  for (auto* cast : findChildren<ScreenCastViewController*>(Qt::FindDirectChildrenOnly))
    if (!cast->isHidden()) return cast;
  return nullptr;
}

void ConnectedViewController::openSoundChooser(std::vector<views::ListSelectEntry> entries,
                                               std::function<void(const views::ListSelectEntry&)> picked) {
  closeSoundChooser();
  layoutViews();
  // The list takes the area's width and its own height; it is then placed below the area.
  voiceList_ = new views::ListSelectView(views::bottomLeftFrameOf(voiceBgView_), std::move(entries), std::move(picked), this);
  voiceList_->move(voiceBgView_->x(), voiceBgView_->geometry().bottom() + 1 + 7);
  voiceList_->show();
  voiceList_->raise();
}

void ConnectedViewController::closeSoundChooser() {
  if (!voiceList_) return;
  voiceList_->hide();
  voiceList_->deleteLater();
  voiceList_ = nullptr;
}

void ConnectedViewController::showCastWarning(bool monitorOnly, std::function<void()> onClosed) {
  auto* notice = new CastWarningView(rect(), this);
  castWarningView_ = notice;
  notice->setMonitorOnly(monitorOnly);
  notice->setOnClosed(std::move(onClosed));
  notice->setGeometry(0, 0, width(), height());
  notice->show();
  notice->raise();
}

void ConnectedViewController::pushCastScreen(const CastSource& source, std::function<void()> stopScreen) {
  const auto& made = controller_->castScreenDependencies();
  auto* cast = new ScreenCastViewController(made ? made() : ScreenCastController::applicationDependencies(), this);
  cast->setCastSource(source);
  cast->setStopScreen(std::move(stopScreen));
  cast->setAutoFillBackground(true);
  QPalette p = cast->palette();
  p.setColor(QPalette::Window, kBackground);
  cast->setPalette(p);
  cast->setGeometry(rect());
  cast->viewDidLoad();
  cast->show();
  cast->raise();
  // Keys go to the screen that is shown (back here when the window comes back without it).
  cast->setFocus(Qt::OtherFocusReason);
}

void ConnectedViewController::endShownCastScreen() {
  for (auto* cast : findChildren<ScreenCastViewController*>(Qt::FindDirectChildrenOnly)) cast->controller().disconnect();
}

// ---- the file push's panels -------------------------------------------------------------------

// Every column shows whole (a size with its unit, a date with its time), the names take the rest;
// the panel is wide enough for that, within the screen.
void ConnectedViewController::sizeOpenPanel(QFileDialog* panel) {
  if (auto* files = panel->findChild<QTreeView*>(QStringLiteral("treeView"))) {
    QHeaderView* columns = files->header();
    columns->setStretchLastSection(false);
    columns->setSectionResizeMode(0, QHeaderView::Stretch);
    for (int i = 1; i < columns->count(); ++i) columns->setSectionResizeMode(i, QHeaderView::ResizeToContents);
  }
  // The places on the left show their names whole ("Computer" is longer in other languages).
  auto* places = panel->findChild<QListView*>(QStringLiteral("sidebar"));
  auto* split = panel->findChild<QSplitter*>(QStringLiteral("splitter"));
  if (places && split && split->count() == 2) {
    QStyleOptionViewItem item;
    item.initFrom(places);
    item.decorationSize = places->iconSize();
    item.features = QStyleOptionViewItem::HasDisplay | QStyleOptionViewItem::HasDecoration;
    int widest = 0;
    for (int r = 0; r < places->model()->rowCount(); ++r) {
      const QModelIndex place = places->model()->index(r, 0);
      widest = std::max(widest, places->itemDelegateForIndex(place)->sizeHint(item, place).width());
    }
    const int sidebar = std::min(widest + 2 * places->frameWidth() + kPlacesSlack, kOpenPanelWidth / 3);
    split->setSizes({sidebar, kOpenPanelWidth - sidebar});
  }
  QSize size(kOpenPanelWidth, kOpenPanelHeight);
  if (const QScreen* screen = window() ? window()->screen() : QGuiApplication::primaryScreen())
    size = size.boundedTo(screen->availableGeometry().size() * 9 / 10);
  // Never smaller than the dialog's own size.
  panel->resize(size.expandedTo(panel->sizeHint()));
}

namespace {

// The open panel's file list, its size and date columns in Qt's default locale.
class LocaleFileColumns final : public QIdentityProxyModel {
 public:
  using QIdentityProxyModel::QIdentityProxyModel;
  QVariant data(const QModelIndex& index, int role) const override {
    constexpr int kSizeColumn = 1, kDateColumn = 3;
    auto* files = qobject_cast<QFileSystemModel*>(sourceModel());
    if (role != Qt::DisplayRole || !files || (index.column() != kSizeColumn && index.column() != kDateColumn))
      return QIdentityProxyModel::data(index, role);
    const QModelIndex source = mapToSource(index).siblingAtColumn(0);
    const QFileInfo info = files->fileInfo(source);
    if (index.column() == kSizeColumn) return files->isDir(source) ? QString() : QLocale().formattedDataSize(info.size());
    return QLocale().toString(info.lastModified(), QLocale::ShortFormat);
  }
};

}  // namespace

void ConnectedViewController::pickFile(const std::vector<std::string>& fileTypes,
                                       std::function<void(std::optional<std::string>)> picked) {
  if (openPanel_) openPanel_->reject();
  // The types name their extensions in any case ("MP4", "pdf"), meant whatever the case; the
  // dialog matches patterns as the file system does, case-sensitively here, so each letter
  // takes both cases ("*.[mM][pP]4"), once per type.
  QStringList patterns;
  for (const auto& t : fileTypes) {
    QString p = QStringLiteral("*.");
    for (QChar c : QString::fromStdString(t)) {
      if (c.isLetter()) p += QLatin1Char('[') + c.toLower() + c.toUpper() + QLatin1Char(']');
      else p += c;
    }
    if (!patterns.contains(p)) patterns << p;
  }
  // A child of this screen: it goes with it, over the screen's window.
  auto* panel = new QFileDialog(this);
  panel->setAttribute(Qt::WA_DeleteOnClose);
  // Sizes and dates as the program's language writes them (Qt's file model writes them in the
  // system's locale, C's English under LANG=C.UTF-8).
  panel->setProxyModel(new LocaleFileColumns(panel));
  panel->setWindowTitle(QStringLiteral("Pivra Cast"));
  panel->setFileMode(QFileDialog::ExistingFile);  // one file, never a folder
  panel->setAcceptMode(QFileDialog::AcceptOpen);
  // The filter shows its name only: the patterns above are for the matching, not for reading.
  panel->setOption(QFileDialog::HideNameFilterDetails, true);
  panel->setNameFilter(views::LocalizedQString(kKeyFilePushTypes) + QStringLiteral(" (") + patterns.join(QLatin1Char(' ')) +
                       QLatin1Char(')'));
  // Where the last pushed file was picked, else the home folder (never the process's folder).
  panel->setDirectory(lastPushFolder().isEmpty() ? QDir::homePath() : lastPushFolder());
  panel->setWindowModality(Qt::WindowModal);
  sizeOpenPanel(panel);
  openPanel_ = panel;
  auto once = std::make_shared<std::function<void(std::optional<std::string>)>>(std::move(picked));
  connect(panel, &QFileDialog::finished, panel, [panel, once](int result) {
    auto f = std::move(*once);
    *once = nullptr;
    if (!f) return;
    const QStringList files = panel->selectedFiles();
    if (result == QDialog::Accepted && !files.isEmpty() && !files.front().isEmpty()) {
      lastPushFolder() = QFileInfo(files.front()).absolutePath();
      f(files.front().toStdString());
    } else {
      f(std::nullopt);
    }
  });
  // Closed without an answer (the screen went): the push ends.
  connect(panel, &QObject::destroyed, panel, [once] {
    if (auto f = std::move(*once)) f(std::nullopt);
  });
  panel->open();
}

void ConnectedViewController::showUploadSheet(const std::string& message, const std::string& button,
                                              std::function<void(int64_t)> ended) {
  // Each push has its own sheet; one left from an earlier push goes without a word.
  closeUploadSheet();
  auto* sheet = new UploadSheetView(this);
  sheet->setMessage(QString::fromStdString(message));
  sheet->setButtonTitle(QString::fromStdString(button));
  alert_ = sheet;
  // Its one button (also Escape): return code 1000, and the sheet closes.
  QPointer<UploadSheetView> weak(sheet);
  sheet->setOnButton([this, weak, ended = std::move(ended)] {
    if (!weak || alert_ != weak) return;
    alert_ = nullptr;
    weak->hide();
    weak->deleteLater();
    if (ended) ended(1000);
  });
  sheet->setGeometry(rect());
  sheet->show();
  sheet->raise();
}

void ConnectedViewController::setUploadSheetText(const std::string& text) {
  if (alert_) alert_->setInformativeText(QString::fromStdString(text));
}

void ConnectedViewController::closeUploadSheet() {
  if (!alert_) return;
  UploadSheetView* sheet = alert_;
  alert_ = nullptr;
  // Closed by the push, not by the user: no answer goes back.
  sheet->setOnButton(nullptr);
  sheet->hide();
  sheet->deleteLater();
}

void ConnectedViewController::closeFilePushPanels() {
  closeUploadSheet();
  if (openPanel_) openPanel_->reject();
}

void ConnectedViewController::removeFromParent() {
  if (!parentWidget()) return;
  closeFilePushPanels();
  hide();
  setParent(nullptr);
  emit removedFromParent();
  deleteLater();
}

// ---- mouse -----------------------------------------------------------------------------------------

QWidget* ConnectedViewController::tileFor(CastType type) const {
  switch (type) {
    case CastTypeDesktop:
      return windowBgView_;
    case CastTypeExtendedScreen:
      return entensionWindowBgView_;
    default:
      return appWindowBgView_;
  }
}

void ConnectedViewController::setTileUnavailable(CastType type, const std::string& why) {
  QWidget* tile = tileFor(type);
  if (!tile) return;
  const bool off = !why.empty();
  if (auto it = tileUnavailable_.find(tile); it != tileUnavailable_.end()) {
    delete it->second.cover.data();
    tileUnavailable_.erase(it);
  }
  // Faded as a disabled button is; a click still says why.
  for (QWidget* part : tile->findChildren<QWidget*>(Qt::FindDirectChildrenOnly)) {
    if (off) {
      auto* fade = new QGraphicsOpacityEffect(part);
      fade->setOpacity(0.35);
      part->setGraphicsEffect(fade);
    } else {
      part->setGraphicsEffect(nullptr);
    }
    part->setCursor(off ? Qt::ArrowCursor : Qt::PointingHandCursor);
  }
  tile->setCursor(off ? Qt::ArrowCursor : Qt::PointingHandCursor);
  if (!off) return;
  // While the pointer rests on the tile, the tile itself says why, in place of its picture and
  // name: nothing beside it is covered.
  auto* cover = new views::FilledView(Qt::white, 4, tile, views::FilledView::Clicks::PassThrough);
  auto* text = new views::NSLabel(cover);
  text->setFont(views::JPFont::getJPFontWithFontSize(12));
  text->setTextColor(QColor(102, 102, 102));
  text->setBackgroundColor(Qt::transparent);
  text->setNumberOfLines(0);
  text->setTextAlignment(views::TextAlignment::Center);
  text->setText(views::LocalizedQString(why));
  cover->hide();
  tileUnavailable_[tile] = Unavailable{text->text(), why, type, cover, text};
}

void ConnectedViewController::showTileReason(const QWidget* tile, bool shown) {
  auto it = tileUnavailable_.find(tile);
  if (it == tileUnavailable_.end() || !it->second.cover || !it->second.label) return;
  const Unavailable& u = it->second;
  if (!shown) {
    u.cover->hide();
    return;
  }
  LOG_INFO("the {} tile's hover says why it cannot cast: {}",
           u.type == CastTypeDesktop ? "desktop" : (u.type == CastTypeExtendedScreen ? "extended-screen" : "window"),
           u.key);
  constexpr int kInset = 12;
  const int w = std::max(1, tile->width() - 2 * kInset);
  u.label->setPreferredMaxLayoutWidth(w);
  const int h = std::min(tile->height(), u.label->intrinsicContentSize().height());
  u.cover->setGeometry(tile->rect());
  u.label->setGeometry(kInset, (tile->height() - h) / 2, w, h);
  u.cover->show();
  u.cover->raise();
}

QString ConnectedViewController::tileUnavailableText(CastType type) const {
  auto it = tileUnavailable_.find(tileFor(type));
  return it == tileUnavailable_.end() ? QString() : it->second.text;
}

bool ConnectedViewController::eventFilter(QObject* watched, QEvent* event) {
  if (watched == watchedWindow_) {
    if (event->type() == QEvent::Close && loaded_) controller_->keptWindowClosed();
    return QWidget::eventFilter(watched, event);
  }
  if (event->type() == QEvent::Enter || event->type() == QEvent::Leave) {
    if (auto* w = qobject_cast<QWidget*>(watched)) showTileReason(w, event->type() == QEvent::Enter);
    return QWidget::eventFilter(watched, event);
  }
  if (event->type() != QEvent::MouseButtonRelease) return QWidget::eventFilter(watched, event);
  auto* me = static_cast<QMouseEvent*>(event);
  auto* w = qobject_cast<QWidget*>(watched);
  if (me->button() != Qt::LeftButton || !w || !w->rect().contains(me->position().toPoint())) return false;
  if (watched == windowBgView_ || watched == screenLabel_) {
    controller_->clickWindowPlay();
  } else if (watched == entensionWindowBgView_ || watched == reverseScreenLabel_) {
    controller_->clickVirtualDisplay();
  } else if (watched == appWindowBgView_) {
    controller_->clickAppPlay();
  } else if (watched == voiceBgView_) {
    controller_->changeVoice();
  } else {
    return false;
  }
  return true;
}

}  // namespace pivra
