/*
 * Builds the home window's widgets, places them at fixed pixel offsets and carries edits and
 * clicks to the Qt-free controller, which answers through a Bridge that calls back into the same
 * widget. The constructor completes the dependencies, makes the list, the poll and the watch, and
 * last the controller and the bridge; viewDidLoad then hands the bridge over. Views are made
 * lazily by their getters, and setUI gathers, stacks and lays them out. Until setUI has run,
 * uiBuilt_ keeps layoutViews from touching them. Hooks between the parts hold weak references, so
 * a late call does nothing.
 */
#include "home/ui/HomeViewController.h"

#include <QApplication>
#include <QEvent>
#include <QMouseEvent>
#include <QPainter>

#include "Screen/vc/connected/ui/ConnectedViewController.h"
#include "home/ui/ColorLineTextField.h"
#include "home/ui/HomeEnterView.h"
#include "home/ui/HomeNoDataTipsView.h"
#include "home/ui/HomeView.h"
#include "platform/log/log.h"
#include "views/FlatButton.h"
#include "views/Images.h"
#include "views/JPFont.h"
#include "views/LocalizedQString.h"
#include "views/NSLabel.h"

namespace pivra::home {

namespace {

// The stylesheet in reasonBtn() spells out this same colour as rgb(55,114,251); change both
// together.
const QColor kAccent(55, 114, 251);
const QColor kBackground(241, 243, 245);
const QColor kInk(51, 51, 51);
const QColor kGrey(153, 153, 153);
// The tips panel's distance from the window's sides.
constexpr int kTipsMargin = 20;

// Works on a copy, so kAccent stays opaque. accent(0.4) keeps the blue at an alpha of about 102
// out of 255.
QColor accent(double alpha) {
  QColor c = kAccent;
  c.setAlphaF(alpha);
  return c;
}

// Sized in pixels, not points, to match layoutViews, whose offsets are pixels too.
QFont systemFont(int size) {
  QFont f = QApplication::font();
  f.setPixelSize(size);
  return f;
}

// The parent owns the label. It gets no geometry here: layoutViews measures it by its sizeHint
// once the text is known.
views::NSLabel* label(QWidget* parent, const QString& text, int size, const QColor& color,
                      views::TextAlignment alignment) {
  auto* l = new views::NSLabel(parent);
  l->setText(text);
  l->setFont(systemFont(size));
  l->setTextColor(color);
  l->setTextAlignment(alignment);
  l->setBackgroundColor(Qt::transparent);
  return l;
}

// An image view that takes clicks; `disc` draws a white disc behind the image.
class ImageView : public QLabel {
 public:
  ImageView(QWidget* parent, const char* image, bool disc) : QLabel(parent), disc_(disc) {
    setAlignment(Qt::AlignCenter);
    // The picture is kept here and not given to QLabel::setPixmap, because paintEvent does all of
    // the drawing. The property leaves the image's name readable from outside.
    pixmap_ = views::imageNamed(QString::fromUtf8(image));
    setProperty("pivraImageName", QString::fromUtf8(image));
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setRenderHint(QPainter::SmoothPixmapTransform);
    if (disc_) {
      p.setPen(Qt::NoPen);
      p.setBrush(Qt::white);
      p.drawEllipse(QRectF(rect()));
    }
    // A picture that could not be loaded leaves just the disc, or nothing at all.
    if (pixmap_.isNull()) return;
    // Scaled down to fit, keeping its proportions, centred.
    QSizeF s = QSizeF(pixmap_.size()).scaled(QSizeF(size()), Qt::KeepAspectRatio);
    // The fit above may also enlarge, and this undoes that. A 16x16 picture in a 24x24 view scales
    // to 24x24, is set back to 16x16 and drawn at (4, 4); a 100x50 one becomes 24x12 and is drawn
    // at (0, 6).
    if (s.width() > pixmap_.width()) s = pixmap_.size();
    p.drawPixmap(QRectF(QPointF((width() - s.width()) / 2, (height() - s.height()) / 2), s), pixmap_,
                 QRectF(pixmap_.rect()));
  }

 private:
  QPixmap pixmap_;
  bool disc_;
};

}  // namespace

// The controller's view: forwards to the widget while it exists.
class HomeViewController::Bridge final : public HomeView {
 public:
  // The HomeView implemented here is the controller's interface; ui::HomeView, which homeView()
  // returns, is the widget that lists the receivers.
  explicit Bridge(HomeViewController* w) : w_(w) {}
  void setUI() override {
    if (w_) w_->setUI();
  }
  std::string inputText() const override { return w_ ? w_->inputText() : std::string(); }
  void setInputText(const std::string& t) override {
    if (w_) w_->setInputText(t);
  }
  void setInputCaret(size_t position) override {
    // Reads the member and not the getter, so a caret set before the field exists is dropped
    // instead of creating the field.
    if (w_ && w_->inputField_) w_->inputField_->setCursorPosition(static_cast<int>(position));
  }
  void setConfirmColorAlpha(double a) override {
    if (w_) w_->setConfirmColorAlpha(a);
  }
  void setConfirmEnabled(bool e) override {
    if (w_) w_->setConfirmEnabled(e);
  }
  void setClearButtonHidden(bool h) override {
    if (w_) w_->setClearButtonHidden(h);
  }
  // The window has no second field or connect button.
  void setConnectBtnEnabled(bool) override {}
  void setTextfieldHidden(bool) override {}
  void showAlert(const std::string& m, const std::string& b) override {
    if (w_) w_->showAlert(m, b);
  }
  bool hasConnectedScreen() const override { return w_ && w_->hasConnectedScreen(); }
  void showConnectedScreen(std::function<void()> block) override {
    if (w_) w_->showConnectedScreen(std::move(block));
  }
  void showCodeEntry() override {
    if (w_) w_->showCodeEntry();
  }
  void clearCodeEntryField() override {
    if (w_) w_->clearCodeEntryField();
  }
  void dropCodeEntry() override {
    if (w_) w_->dropCodeEntry();
  }

 private:
  // Turns null when the widget is destroyed. From then on setters do nothing, inputText gives an
  // empty string and hasConnectedScreen gives false.
  QPointer<HomeViewController> w_;
};

HomeViewController::HomeViewController(QWidget* parent)
    : HomeViewController(HomeController::Dependencies{}, ConnectedScreenController::Dependencies{}, parent) {}

HomeViewController::HomeViewController(HomeController::Dependencies deps, ConnectedScreenController::Dependencies connected,
                                       QWidget* parent, HomeListDependencies listDeps,
                                       HomePanels::Dependencies panels)
    : QWidget(parent), connectedDeps_(std::move(connected)) {
  // The deleter does nothing because the widget's lifetime belongs to Qt and its parent; a
  // deleting pointer would destroy it a second time. It exists so that weak pointers to the widget
  // can be handed out.
  self_ = std::shared_ptr<HomeViewController>(this, [](HomeViewController*) {});
  panels_ = new HomePanels(this, std::move(panels));
  QPointer<HomePanels> p(panels_);
  // A hook the caller has set stands; just the empty ones are pointed at the panels.
  if (!deps.clickSetting) deps.clickSetting = [p] {
    if (p) p->clickSetting();
  };
  if (!deps.reuqestVersionUpdate) deps.reuqestVersionUpdate = [p] {
    if (p) p->reuqestVersionUpdate();
  };
  // Has to come before the move on the next line: it reads the shared services out of deps and
  // also writes the start-up hooks into it.
  makeListParts(deps, std::move(listDeps));
  controller_ = HomeController::create(std::move(deps));
  bridge_ = std::make_shared<Bridge>(this);
}

HomeViewController::~HomeViewController() {
  // Done in the body, while the members are still whole, so that weak pointers made from self_ can
  // no longer be locked during the rest of the teardown.
  self_.reset();
  bridge_.reset();
}

// The receiver list, the Wi-Fi name poll and the network watch, and the controller's start-up
// hooks into them. They share the controller's session state, main queue and texts.
void HomeViewController::makeListParts(HomeController::Dependencies& deps, HomeListDependencies parts) {
  // A reference into parts, so the values filled in below are the ones moved into the list later.
  // A value set by the caller wins over the controller's.
  HomeReceiverList::Dependencies& l = parts.list;
  if (!l.info) l.info = deps.session;
  if (!l.mainQueue) l.mainQueue = deps.mainQueue;
  if (!l.center) l.center = deps.center;
  if (!l.localized) l.localized = deps.localized;
  if (!l.decodeCode && deps.discovery) {
    // Captures its own copy of discovery, because deps is moved into the controller soon after.
    // Without discovery, decodeCode stays empty.
    l.decodeCode = [discovery = deps.discovery](const std::string& code) { return discovery->analysisCode6BitToIp(code); };
  }
  WifiNamePoll::Dependencies& w = parts.wifi;
  if (!w.info) w.info = deps.session;
  if (!w.mainQueue) w.mainQueue = deps.mainQueue;
  if (!w.localized) w.localized = deps.localized;
  NetworkStatusWatch::Dependencies& r = parts.reachability;
  if (!r.mainQueue) r.mainQueue = deps.mainQueue;

  // The widget is passed twice because it plays two roles for the list: the view that shows it and
  // the host that takes its connection requests.
  list_ = HomeReceiverList::create(self_, self_, std::move(l));
  wifiPoll_ = WifiNamePoll::create(self_, std::move(w));
  // Weak, so that neither the watch nor the controller's hooks keep the list alive after this
  // widget has let go of it.
  std::weak_ptr<HomeReceiverList> list = list_;
  // A network change empties the list and restarts discovery at once.
  networkWatch_ = NetworkStatusWatch::create(
      [list] {
        if (auto l = list.lock()) l->clickRefresh(false);
      },
      std::move(r));
  std::weak_ptr<WifiNamePoll> poll = wifiPoll_;
  std::weak_ptr<NetworkStatusWatch> watch = networkWatch_;
  // These hooks, like the ones for the panels, are filled only when empty, so a caller can replace
  // any single start-up step.
  if (!deps.startSearchDevice) {
    deps.startSearchDevice = [list] {
      if (auto l = list.lock()) l->startSearchDevice();
    };
  }
  if (!deps.prettyFunctionName) {
    deps.prettyFunctionName = [poll] {
      if (auto p = poll.lock()) p->prettyFunctionName();
    };
  }
  if (!deps.monitorNetworkStatus) {
    deps.monitorNetworkStatus = [watch] {
      if (auto w = watch.lock()) w->monitorNetworkStatus();
    };
  }
  if (!deps.clickRefresh) {
    deps.clickRefresh = [list] {
      // Passes true, where the network watch above passes false; the list is told the two kinds of
      // refresh apart by this flag.
      if (auto l = list.lock()) l->clickRefresh(true);
    };
  }
  if (!deps.connectWithCode) {
    deps.connectWithCode = [list](const std::string& text) {
      if (auto l = list.lock()) l->connectWithCode(text);
    };
  }
}

void HomeViewController::viewDidLoad() {
  if (loaded_) return;
  // Set before the controller runs, so a nested call during start-up returns at once. The bridge
  // is handed over here, and setUI is called back through it.
  loaded_ = true;
  controller_->viewDidLoad(bridge_);
}

// ---- the lazy views ----------------------------------------------------------------------------

QLabel* HomeViewController::setBtn() {
  if (!setBtn_) {
    // The string is the key the image is looked up by, not text on screen, so it must not be
    // translated.
    setBtn_ = new ImageView(this, "设置", true);
    setBtn_->setCursor(Qt::PointingHandCursor);
    // QLabel has no clicked signal; eventFilter turns a mouse release on it into the controller's
    // call.
    setBtn_->installEventFilter(this);
  }
  return setBtn_;
}

views::NSLabel* HomeViewController::titleLabel() {
  if (!titleLabel_) {
    titleLabel_ = label(this, views::LocalizedQString("home_notwork") + QStringLiteral(":"), 18, kInk,
                        views::TextAlignment::Right);
  }
  return titleLabel_;
}

views::NSLabel* HomeViewController::wifiNameLabel() {
  // Starts out empty and gets its text from showWifiName.
  if (!wifiNameLabel_) wifiNameLabel_ = label(this, QString(), 18, kAccent, views::TextAlignment::Left);
  return wifiNameLabel_;
}

views::NSLabel* HomeViewController::discLabel() {
  if (!discLabel_) {
    discLabel_ = label(this, views::LocalizedQString("home_title"), 14, kGrey, views::TextAlignment::Center);
  }
  return discLabel_;
}

ColorLineTextField* HomeViewController::inputField() {
  if (!inputField_) {
    auto* f = new ColorLineTextField(this);
    f->setFont(systemFont(16));
    f->setPlaceholderText(views::LocalizedQString("home_enter_tips"));
    f->setAttribute(Qt::WA_MacShowFocusRect, false);
    // A square white bezel with a thin border.
    f->setStyleSheet("QLineEdit { background: white; border: 1px solid rgb(195,195,195); border-radius: 0px;"
                     " padding-left: 8px; padding-right: 34px; }");
    QPalette p = f->palette();
    p.setColor(QPalette::PlaceholderText, QColor(102, 102, 102));
    f->setPalette(p);
    f->setInsertionPointColor(kAccent);
    // textEdited fires for the user's edits and not for setText, so text the controller writes
    // through setInputText does not come back to it as a new edit. The caret is sent along with
    // the text.
    connect(f, &QLineEdit::textEdited, this, [this, f](const QString& t) {
      controller_->controlTextDidChange(t.toStdString(), static_cast<size_t>(f->cursorPosition()));
    });
    // Return is reported as a named command, so the string has to stay exactly as the controller
    // expects it.
    connect(f, &QLineEdit::returnPressed, this, [this] { controller_->doCommandBySelector("insertNewline:"); });
    inputField_ = f;
  }
  return inputField_;
}

QPushButton* HomeViewController::clearBtn() {
  if (!clearBtn_) {
    clearBtn_ = new QPushButton(this);
    clearBtn_->setIcon(QIcon(views::imageNamed(QStringLiteral("icon_close"))));
    clearBtn_->setIconSize(QSize(16, 16));
    clearBtn_->setFlat(true);
    clearBtn_->setCursor(Qt::PointingHandCursor);
    clearBtn_->setStyleSheet("QPushButton { border: none; border-radius: 15px; background: transparent; }");
    clearBtn_->hide();
    connect(clearBtn_, &QPushButton::clicked, this, [this] { controller_->clickClear(); });
  }
  return clearBtn_;
}

views::FlatButton* HomeViewController::confirmBtn() {
  if (!confirmBtn_) {
    confirmBtn_ = new views::FlatButton(this);
    confirmBtn_->setTitle(views::LocalizedQString("home_connect"));
    confirmBtn_->setTitleFont(systemFont(14));
    confirmBtn_->setTextColor(Qt::white);
    // The pale colour and the disabled state are set separately, here and later:
    // setConfirmColorAlpha changes only the look, setConfirmEnabled only whether it takes clicks.
    confirmBtn_->setButtonColor(accent(0.4));
    confirmBtn_->setBorderWidth(0);
    confirmBtn_->setCornerRadius(4);
    confirmBtn_->setEnabled(false);
    connect(confirmBtn_, &views::FlatButton::clicked, this, [this] { controller_->clickConnect(); });
  }
  return confirmBtn_;
}

views::NSLabel* HomeViewController::deviceList() {
  if (!deviceList_) {
    deviceList_ = label(this, views::LocalizedQString("home_deviceList"), 14, kInk, views::TextAlignment::Center);
  }
  return deviceList_;
}

QLabel* HomeViewController::refreshBtn() {
  if (!refreshBtn_) {
    refreshBtn_ = new ImageView(this, "刷新", false);
    refreshBtn_->setCursor(Qt::PointingHandCursor);
    refreshBtn_->installEventFilter(this);
  }
  return refreshBtn_;
}

QLabel* HomeViewController::noDeviceImage() {
  if (!noDeviceImage_) noDeviceImage_ = new ImageView(this, "无设备", false);
  return noDeviceImage_;
}

views::NSLabel* HomeViewController::noDeviceTip() {
  if (!noDeviceTip_) {
    noDeviceTip_ = label(this, views::LocalizedQString("home_noDevice"), 16, kInk, views::TextAlignment::Center);
  }
  return noDeviceTip_;
}

views::NSLabel* HomeViewController::noDeviceLabel() {
  if (!noDeviceLabel_) {
    noDeviceLabel_ =
        label(this, views::LocalizedQString("home_noDevice_reason"), 14, kGrey, views::TextAlignment::Left);
    noDeviceLabel_->setNumberOfLines(0);
    noDeviceLabel_->setLineBreakMode(views::LineBreakMode::WordWrapping);
    // The same 670 caps the label's width in layoutViews; if they differ, the text wraps at one
    // width and is shown at another.
    noDeviceLabel_->setPreferredMaxLayoutWidth(670);
  }
  return noDeviceLabel_;
}

ui::HomeView* HomeViewController::homeView() {
  if (!homeView_) {
    homeView_ = new ui::HomeView(this);
    // The rows come from list_, which the constructor has already made, so this getter may be used
    // before setUI.
    homeView_->setDataSource(list_);
  }
  return homeView_;
}

QPushButton* HomeViewController::reasonBtn() {
  if (!reasonBtn_) {
    reasonBtn_ = new QPushButton(this);
    reasonBtn_->setFlat(true);
    reasonBtn_->setCursor(Qt::PointingHandCursor);
    reasonBtn_->setFocusPolicy(Qt::NoFocus);
    reasonBtn_->setText(views::LocalizedQString("home_noDevice_look"));
    reasonBtn_->setFont(views::JPFont::getJPFontWithFontSize(14));
    // With no padding or border the size hint stays close to the text, which lets layoutViews put
    // the link right beside the refresh button.
    reasonBtn_->setStyleSheet(
        "QPushButton { border: none; background: transparent; color: rgb(55,114,251); padding: 0px; }");
    // This click, like the panel's close button, goes to the receiver list and not to the
    // controller; the list's call for the panel is setTipsPanelHidden.
    connect(reasonBtn_, &QPushButton::clicked, this, [this] { list_->clickShowNoDataTipsView(); });
  }
  return reasonBtn_;
}

ui::HomeNoDataTipsView* HomeViewController::noDataTipsView() {
  if (!noDataTipsView_) {
    noDataTipsView_ = new ui::HomeNoDataTipsView(this);
    noDataTipsView_->setCloseHandler([this] { list_->clickCloseNoDataTipsView(); });
    noDataTipsView_->hide();
  }
  return noDataTipsView_;
}

HomeEnterView* HomeViewController::enterView() {
  // enterView_ is a QPointer, so after dropCodeEntry, or if the overlay was destroyed elsewhere,
  // the next read makes a new one.
  if (!enterView_) {
    auto* v = new HomeEnterView(this);
    QPointer<HomeViewController> self(this);
    v->setConnectBlock([self](const QString& code) {
      if (self) self->controller_->codeEntered(code.toStdString());
    });
    enterView_ = v;
  }
  return enterView_.data();
}

// ---- setUI -------------------------------------------------------------------------------------

void HomeViewController::setUI() {
  if (uiBuilt_) return;
  // Set before the views exist. Nothing between here and the last getter may call layoutViews,
  // which would then use null pointers.
  uiBuilt_ = true;
  setAutoFillBackground(true);
  QPalette p = palette();
  p.setColor(QPalette::Window, kBackground);
  setPalette(p);

  setBtn();
  // The title and the network name share this row so that they can be centred as one block.
  headerRow_ = new QWidget(this);
  titleLabel()->setParent(headerRow_);
  wifiNameLabel()->setParent(headerRow_);
  discLabel();
  inputField();
  clearBtn();
  confirmBtn();
  deviceList();
  refreshBtn();
  noDeviceImage();
  noDeviceTip();
  noDeviceLabel();
  homeView();
  reasonBtn();
  noDataTipsView();
  // Later views lie above earlier ones: the clear button above the field, the tips panel above
  // the list.
  for (QWidget* w : std::initializer_list<QWidget*>{setBtn_, headerRow_, discLabel_, inputField_, clearBtn_,
                                                    confirmBtn_, deviceList_, refreshBtn_, reasonBtn_, noDeviceImage_,
                                                    noDeviceTip_, noDeviceLabel_, homeView_, noDataTipsView_}) {
    // Creation order cannot give this stacking, since a lazy view may have been read before setUI.
    w->raise();
  }
  // Moving a widget to another parent hides it in Qt, so both labels have to be shown again after
  // going into the row.
  titleLabel_->show();
  wifiNameLabel_->show();
  clearBtn_->hide();
  // The receiver list shows once it has receivers; the tips panel when asked for.
  list_->applyInitialState();
  layoutViews();
}

void HomeViewController::resizeEvent(QResizeEvent*) {
  layoutViews();
  // Child screens fill the whole view and are not part of layoutViews. A null entry is a child
  // that has already been destroyed.
  for (auto& c : children_)
    if (c) c->setGeometry(rect());
  if (enterView_ && enterView_->isShown()) enterView_->setGeometry(rect());
}

// Can be repeated freely: positions follow from the current size and the labels' size hints alone.
// Call it after changing a text whose width matters, as setNoReceiverReason and showWifiName do.
void HomeViewController::layoutViews() {
  if (!uiBuilt_) return;
  const int w = width();
  // In a view 700 wide, the 222 wide picture starts at (700 - 222) / 2 = 239.
  const auto centreX = [w](int width) { return (w - width) / 2; };

  setBtn_->setGeometry(14, 6, 28, 28);

  const QSize title = titleLabel_->sizeHint();
  const QSize wifi = wifiNameLabel_->sizeHint();
  // With a title 60 wide and a name 100 wide the row is 170, so it starts at x 265 in a view 700
  // wide.
  const int rowW = title.width() + 10 + wifi.width();
  headerRow_->setGeometry(centreX(rowW), 39, rowW, title.height());
  titleLabel_->setGeometry(0, 0, title.width(), title.height());
  // Relative to the row, not the window. The y offset centres the name on the title's height.
  wifiNameLabel_->setGeometry(title.width() + 10, (title.height() - wifi.height()) / 2, wifi.width(), wifi.height());

  const QSize disc = discLabel_->sizeHint();
  discLabel_->setGeometry(centreX(disc.width()), 70, disc.width(), 20);

  // The top is the line above (70, 20 high) plus a gap of 14, so 104. QRect's right() and bottom()
  // give the last pixel inside, 476 and 141 here; the + 1 in the lines below turns them into the
  // true edges, 477 and 142.
  const QRect field(136, 70 + 20 + 14, 341, 38);
  inputField_->setGeometry(field);
  // 477 - 3 - 30 puts it at x 444, and (38 - 30) / 2 puts it 4 below the field's top, at y 108.
  clearBtn_->setGeometry(field.right() + 1 - 3 - 30, field.top() + (38 - 30) / 2, 30, 30);
  // Starts 7 past the field, at 484, and ends at 555; the refresh button and the list take their
  // right side from that edge.
  const QRect confirm(field.right() + 1 + 7, field.top(), 71, 38);
  confirmBtn_->setGeometry(confirm);

  const QSize list = deviceList_->sizeHint();
  deviceList_->setGeometry(field.left(), field.bottom() + 1 + 16, list.width(), list.height());
  // Lines up with the confirm button's right edge: 555 - 24 = 531.
  refreshBtn_->setGeometry(confirm.right() + 1 - 24, deviceList_->geometry().center().y() - 12 + 1, 24, 24);
  const QSize link(reasonBtn_->sizeHint().width(), 22);
  // Placed from the right, so a longer translation grows leftwards. The link ends 12 before the
  // refresh button, at 519; one 60 wide starts at 459.
  reasonBtn_->setGeometry(refreshBtn_->x() - 12 - link.width(), deviceList_->geometry().center().y() - link.height() / 2 + 1,
                          link.width(), link.height());

  const int below = field.bottom() + 1;
  // Top at 142 + 46 = 188 and bottom edge at 340. The headline starts there, and the reason 27
  // lower, at 367.
  noDeviceImage_->setGeometry(centreX(222), below + 46, 222, 152);
  const QSize tip = noDeviceTip_->sizeHint();
  noDeviceTip_->setGeometry(centreX(tip.width()), noDeviceImage_->geometry().bottom() + 1, tip.width(), tip.height());
  QSize reason = noDeviceLabel_->sizeHint();
  // At most 670 wide and at least 40 high, whatever the text asks for.
  reason.setWidth(std::min(reason.width(), 670));
  reason.setHeight(std::max(reason.height(), 40));
  noDeviceLabel_->setGeometry(centreX(reason.width()), noDeviceImage_->geometry().bottom() + 1 + 27, reason.width(),
                              reason.height());

  const int listLeft = field.left() - 16;
  const int listRight = confirm.right() + 1 + 16;
  // Reaches 16 past the field and the confirm button, so from 120 to 571, and starts at y 178. It
  // stops 30 above the bottom: a view 500 high gives 292. The max keeps the height from going
  // negative in a view under 208.
  homeView_->setGeometry(listLeft, below + 36, listRight - listLeft, std::max(0, height() - 30 - (below + 36)));
  // From the list's top down, wide enough to cover the no-receiver views and their reasons.
  const QRect area = homeView_->geometry();
  noDataTipsView_->setGeometry(kTipsMargin, area.y(), std::max(0, w - 2 * kTipsMargin), area.height());
}

// ---- the controller's calls ----------------------------------------------------------------------

std::string HomeViewController::inputText() const {
  // Does not create the field: before it exists the answer is an empty string.
  return inputField_ ? inputField_->text().toStdString() : std::string();
}

void HomeViewController::setInputText(const std::string& text) {
  // Text set by code is not an edit: no filter runs.
  inputField()->setText(QString::fromStdString(text));
}

void HomeViewController::setConfirmColorAlpha(double alpha) { confirmBtn()->setButtonColor(accent(alpha)); }

void HomeViewController::setConfirmEnabled(bool enabled) {
  // The controller's wish is kept even while a screen covers the window. Enabling it then leaves
  // the button off, and setCovered(false) turns it on.
  confirmEnabled_ = enabled;
  confirmBtn()->setEnabled(enabled && !covered_);
}

void HomeViewController::setClearButtonHidden(bool hidden) {
  clearBtn()->setHidden(hidden);
  // Above the field, and nothing more: a screen laid over the window stays above it.
  if (!hidden && inputField_) clearBtn_->stackUnder(confirmBtn());
}

void HomeViewController::showAlert(const std::string& message, const std::string& button) {
  LOG_INFO("alert: {}", message);
  // One alert stands at a time. deleteLater removes the old box even if it refuses to close, and
  // asking twice still deletes it once.
  if (alert_) {
    alert_->close();
    alert_->deleteLater();
  }
  auto* box = new QMessageBox(window());
  box->setAttribute(Qt::WA_DeleteOnClose);
  box->setWindowTitle(QStringLiteral("Pivra Cast"));
  box->setIcon(QMessageBox::Warning);
  // Plain text, so characters such as < in a message are shown and not read as markup.
  box->setTextFormat(Qt::PlainText);
  box->setText(QString::fromStdString(message));
  box->addButton(QString::fromStdString(button), QMessageBox::AcceptRole);
  box->setWindowModality(Qt::WindowModal);
  alert_ = box;
  // open() returns at once, so the caller goes on while the box is still up.
  box->open();
}

void HomeViewController::addChildViewController(QWidget* child) {
  if (!child) return;
  // Drops children destroyed since the last call. The new one is only recorded: its parent,
  // geometry and showing are up to the caller, and it is not owned through this list.
  children_.erase(std::remove_if(children_.begin(), children_.end(), [](const QPointer<QWidget>& c) { return !c; }),
                  children_.end());
  children_.emplace_back(child);
}

std::vector<QWidget*> HomeViewController::childViewControllers() const {
  std::vector<QWidget*> out;
  for (const auto& c : children_)
    if (c) out.push_back(c.data());
  return out;
}

// Checks the parent as well as the type, so a screen that has left this view but is not yet
// deleted does not count as standing.
ConnectedViewController* HomeViewController::connectedViewController() const {
  for (const auto& c : children_)
    if (auto* connected = qobject_cast<ConnectedViewController*>(c.data()); connected && connected->parentWidget() == this)
      return connected;
  return nullptr;
}

bool HomeViewController::hasConnectedScreen() const { return connectedViewController() != nullptr; }

void HomeViewController::showConnectedScreen(std::function<void()> disconnectBlock) {
  // connectedDeps_ is passed and not moved out, because each later screen is made from it again.
  auto* screen = new ConnectedViewController(connectedDeps_, this);
  screen->setDisconnectBlock(std::move(disconnectBlock));
  addChildViewController(screen);
  QPointer<HomeViewController> self(this);
  connect(screen, &ConnectedViewController::removedFromParent, this, [self] {
    if (!self) return;
    // Uncovers before telling the controller, so that a setConfirmEnabled(true) it answers with
    // takes effect straight away.
    self->setCovered(false, nullptr);
    self->controller_->connectedScreenRemoved();
  });
  screen->viewDidLoad();
  screen->setGeometry(rect());
  screen->show();
  screen->raise();
  // Comes last, once the screen is in place to receive the focus.
  setCovered(true, screen);
}

void HomeViewController::setCovered(bool covered, QWidget* screen) {
  // Recorded even before setUI, since setConfirmEnabled reads it.
  covered_ = covered;
  if (!uiBuilt_) return;
  for (QWidget* w : std::initializer_list<QWidget*>{setBtn_, inputField_, clearBtn_, refreshBtn_, reasonBtn_, homeView_,
                                                    noDataTipsView_})
    if (w) w->setEnabled(!covered);
  confirmBtn_->setEnabled(confirmEnabled_ && !covered);
  if (covered) {
    if (screen) screen->setFocus(Qt::OtherFocusReason);
  } else {
    inputField_->setFocus(Qt::OtherFocusReason);
  }
}

void HomeViewController::showCodeEntry() { enterView()->showOver(this); }

void HomeViewController::clearCodeEntryField() {
  if (enterView_) enterView_->clearField();
}

void HomeViewController::dropCodeEntry() {
  // Called from the overlay's own click handler: deleting it now would pull the overlay from
  // under that handler.
  if (!enterView_) return;
  HomeEnterView* v = enterView_.data();
  // Cleared at once, so hasEnterView is false and enterView() makes a fresh overlay even while the
  // old one still waits for deletion.
  enterView_ = nullptr;
  v->hide();
  v->deleteLater();
}

// ---- the receiver list and the Wi-Fi name ----------------------------------------------------------

void HomeViewController::reloadData() { homeView()->reloadData(); }

void HomeViewController::setListHidden(bool hidden) { homeView()->setHidden(hidden); }

// The headline, picture and reason go together; the link beside the list's title is not touched.
void HomeViewController::setNoReceiverViewsHidden(bool hidden) {
  noDeviceTip()->setHidden(hidden);
  noDeviceImage()->setHidden(hidden);
  noDeviceLabel()->setHidden(hidden);
}

void HomeViewController::setTipsPanelHidden(bool hidden) { noDataTipsView()->setHidden(hidden); }

void HomeViewController::setNoReceiverReason(const std::string& reason) {
  const QString text = QString::fromStdString(reason);
  // The label's size depends on its text, so a new reason needs a new layout, while a repeated one
  // costs nothing.
  if (noDeviceLabel()->text() != text) {
    noDeviceLabel_->setText(text);
    layoutViews();
  }
  noDataTipsView()->reasonLab()->setText(text);
}

// The list reaches the controller through this widget and so needs no pointer to it.
void HomeViewController::connectSocketIpInput(const std::string& address, bool input) {
  controller_->connectSocketIpInput(address, input);
}

void HomeViewController::showConnectionError() { controller_->showConnectionError(); }

// The same poll call that makeListParts puts into the controller's start-up hook, here on the
// list's request.
void HomeViewController::prettyFunctionName() { wifiPoll_->prettyFunctionName(); }

void HomeViewController::showWifiName(const WifiNameTexts& texts) {
  // A network's name is the peer's text: NSLabel draws it as plain text.
  wifiNameLabel()->setText(QString::fromStdString(texts.label));
  LOG_INFO("Wi-Fi name shown: {}", texts.label);
  // The pair stays centred as the name grows or shrinks.
  layoutViews();
}

// ---- clicks on the image views ---------------------------------------------------------------------

bool HomeViewController::eventFilter(QObject* watched, QEvent* event) {
  // Consumes the press of any mouse button, which QLabel would otherwise pass on to its parent.
  // The click counts on release.
  if (event->type() == QEvent::MouseButtonPress && (watched == setBtn_ || watched == refreshBtn_)) return true;
  if (event->type() != QEvent::MouseButtonRelease) return QWidget::eventFilter(watched, event);
  auto* me = static_cast<QMouseEvent*>(event);
  auto* w = qobject_cast<QWidget*>(watched);
  // Only a left release inside the view counts, so dragging off cancels the click: (30, 10) is
  // outside the 28x28 settings button.
  if (me->button() != Qt::LeftButton || !w || !w->rect().contains(me->position().toPoint())) return false;
  if (watched == setBtn_) {
    controller_->clickSetting();
    return true;
  }
  if (watched == refreshBtn_) {
    controller_->clickRefresh();
    return true;
  }
  return false;
}

}  // namespace pivra::home
