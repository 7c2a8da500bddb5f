#include "Screen/vc/connected/ui/ConnectedViewController.h"

#include <QEvent>
#include <QMouseEvent>
#include <QPainter>

#include "Screen/vc/cast/ui/ScreenCastViewController.h"
#include "Screen/vc/connected/ui/CastWarningView.h"
#include "frame/AppDelegate.h"
#include "views/BlockingEventsView.h"
#include "views/Images.h"
#include "views/JPFont.h"
#include "views/ListSelectView.h"
#include "views/LocalizedQString.h"
#include "views/NSLabel.h"
#include "views/WIndowManager.h"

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

// A white panel with rounded corners (the tiles' and the sound area's layer).
class RoundedPanel : public QWidget {
 public:
  explicit RoundedPanel(QWidget* parent) : QWidget(parent) {}

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    p.setBrush(Qt::white);
    p.drawRoundedRect(QRectF(rect()), 4, 4);
  }
};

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
  void closeReverseWindow() override {
    if (w_) w_->closeReverseWindow();
  }
  void forgetReverseWindow() override {
    if (w_) w_->setReverseScreenWindow(nullptr);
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
  void showCastWarning(std::function<void()> onClosed) override {
    if (w_) w_->showCastWarning(std::move(onClosed));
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

ConnectedViewController::ConnectedViewController(QWidget* parent)
    : ConnectedViewController(ConnectedScreenController::Dependencies{}, parent) {}

ConnectedViewController::ConnectedViewController(ConnectedScreenController::Dependencies deps, QWidget* parent)
    : QWidget(parent), controller_(ConnectedScreenController::create(std::move(deps))) {
  bridge_ = std::make_shared<Bridge>(this);
  controller_->setWindowPicker(std::make_shared<Picker>(this));
  controller_->setCastScreen(std::make_shared<CastScreenPush>(this));
  setAutoFillBackground(true);
  QPalette p = palette();
  p.setColor(QPalette::Window, kBackground);
  setPalette(p);
}

ConnectedViewController::~ConnectedViewController() { bridge_.reset(); }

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

  windowBgView_ = new RoundedPanel(this);
  windowIcon_ = imageLabel(windowBgView_, connectedui::kImageDesktop, kTileIcon);
  screenLabel_ = textLabel(windowBgView_, 14);
  screenLabel_->setText(views::LocalizedQString(connectedui::kKeyDesktop));

  entensionWindowBgView_ = new RoundedPanel(this);
  entensionIcon_ = imageLabel(entensionWindowBgView_, connectedui::kImageExtended, kTileIcon);
  reverseScreenLabel_ = textLabel(entensionWindowBgView_, 14);
  reverseScreenLabel_->setText(views::LocalizedQString(connectedui::kKeyExtended));

  appWindowBgView_ = new RoundedPanel(this);
  appWindowIcon_ = imageLabel(appWindowBgView_, connectedui::kImageApp, kTileIcon);
  appWindowLabel_ = textLabel(appWindowBgView_, 14);
  appWindowLabel_->setText(views::LocalizedQString(connectedui::kKeyApp));

  voiceBgView_ = new RoundedPanel(this);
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
}

void ConnectedViewController::showEvent(QShowEvent*) {
  if (loaded_) controller_->viewDidAppear();
}

void ConnectedViewController::layoutViews() {
  if (!titleView_) return;
  blockingEventsView_->setGeometry(rect());
  blockingEventsView_->lower();

  // Title row: centred, 55 below the top; the connected text, 10 points, the name.
  const QSize t = connectedLabel_->sizeHint();
  const QSize d = deviceNameLabel_->sizeHint();
  const int rowW = t.width() + 10 + d.width();
  const int rowH = std::max(t.height(), d.height());
  titleView_->setGeometry((width() - rowW) / 2, 55, rowW, rowH);
  connectedLabel_->setGeometry(0, 0, t.width(), rowH);
  deviceNameLabel_->setGeometry(t.width() + 10, (rowH - d.height()) / 2, d.width(), d.height());

  const int tilesW = 3 * kTileWidth + 2 * kTileGap;
  const int x0 = (width() - tilesW) / 2;
  int x = x0;
  for (auto [tile, icon, label] : {std::tuple{windowBgView_, windowIcon_, screenLabel_},
                                   std::tuple{entensionWindowBgView_, entensionIcon_, reverseScreenLabel_},
                                   std::tuple{appWindowBgView_, appWindowIcon_, appWindowLabel_}}) {
    tile->setGeometry(x, kTilesTop, kTileWidth, kTileHeight);
    icon->setGeometry((kTileWidth - kTileIcon) / 2, 30, kTileIcon, kTileIcon);
    label->setGeometry(8, 100, kTileWidth - 16, 28);
    x += kTileWidth + kTileGap;
  }

  voiceBgView_->setGeometry(x0, kSoundTop, kTileWidth, kSoundHeight);
  voiceIcon_->setGeometry(14, (kSoundHeight - 24) / 2, 24, 24);
  voiceLabel_->setGeometry(48, 0, kTileWidth - 56, kSoundHeight);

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

void ConnectedViewController::closeReverseWindow() {
  if (reverseScreenWindow_) reverseScreenWindow_->close();
}

void ConnectedViewController::bringHomeWindowToFront() {
  auto* root = frame::AppDelegate::shareAppDelegate().rootViewController();
  QWidget* home = root ? root->window() : window();
  if (!home) return;
  // Back from the task bar, where a cast's start put it.
  home->setWindowState(home->windowState() & ~Qt::WindowMinimized);
  home->show();
  home->raise();
  home->activateWindow();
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

void ConnectedViewController::showCastWarning(std::function<void()> onClosed) {
  auto* notice = new CastWarningView(rect(), this);
  castWarningView_ = notice;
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
}

void ConnectedViewController::endShownCastScreen() {
  for (auto* cast : findChildren<ScreenCastViewController*>(Qt::FindDirectChildrenOnly)) cast->controller().disconnect();
}

void ConnectedViewController::removeFromParent() {
  if (!parentWidget()) return;
  hide();
  setParent(nullptr);
  emit removedFromParent();
  deleteLater();
}

// ---- mouse -----------------------------------------------------------------------------------------

bool ConnectedViewController::eventFilter(QObject* watched, QEvent* event) {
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
