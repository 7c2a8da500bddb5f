/*
 * Builds the casting screen's controls, lays them out and turns mouse events on them into calls on
 * a ScreenCastController. Control runs in a loop: eventFilter picks the click method, the
 * controller decides what changes, and its answers come back through Bridge to the setters here,
 * which update labels and images. viewDidLoad has to run first, because it creates the controls
 * before the controller gets the bridge; until then the setters find null pointers and do nothing.
 * The sound and source choosers share one toggle path, and each is tracked by its own QPointer,
 * where null means closed.
 */
#include "Screen/vc/cast/ui/ScreenCastViewController.h"

#include <QEvent>
#include <QFontMetricsF>
#include <QMouseEvent>
#include <QPainter>

#include <algorithm>
#include <cmath>

#include "frame/AppDelegate.h"
#include "platform/log/log.h"
#include "protocol/NetServiceInfo.h"
#include "views/BlockingEventsView.h"
#include "views/Hover.h"
#include "views/Images.h"
#include "views/JPFont.h"
#include "views/ListSelectView.h"
#include "views/LocalizedQString.h"
#include "views/NSLabel.h"
#include "views/SmallViews.h"
#include "views/ToastHUD.h"
#include "views/WIndowManager.h"

namespace pivra {

namespace {

constexpr int kRowHeight = 44;
// The controls' least widths; they grow so that every choice's text fits, in the control and in
// its chooser.
constexpr int kSoundWidth = 170;
constexpr int kSourceWidth = 236;
// Beside a control's label: the icon and its gaps in front, the arrow behind.
constexpr int kLabelLeft = 10 + 24 + 8;
// The arrow takes 26 of these 30 (16 wide, 10 from the right edge), so the text ends at least 4
// before it. At a width of 170 the label gets 170 - 42 - 30 = 98.
constexpr int kLabelRight = 30;
constexpr int kGap = 12;
constexpr int kIconSide = 24;

// A white panel with rounded corners (the controls' layer).
QWidget* roundedPanel(QWidget* parent) {
  auto* panel = new views::FilledView(Qt::white, 4, parent, views::FilledView::Clicks::ToParent);
  panel->setAttribute(Qt::WA_Hover);
  return panel;
}

// A centred image label that can paint its own white panel. The buttons that stand alone on the
// screen pass panel = true; icons lying on a roundedPanel pass false, as the panel behind them is
// already white.
class ImageControl : public QLabel {
 public:
  ImageControl(QWidget* parent, bool panel) : QLabel(parent), panel_(panel) {
    setAlignment(Qt::AlignCenter);
    setAttribute(Qt::WA_Hover);
  }

 protected:
  void paintEvent(QPaintEvent* e) override {
    if (panel_) {
      // The painter lives in this block so that it has ended before QLabel::paintEvent opens its
      // own on the same widget; two active painters on one widget are not allowed. The panel also
      // has to come first, or it would cover the pixmap.
      QPainter p(this);
      p.setRenderHint(QPainter::Antialiasing);
      p.setPen(Qt::NoPen);
      p.setBrush(Qt::white);
      p.drawRoundedRect(QRectF(rect()), 4, 4);
    }
    QLabel::paintEvent(e);
  }

 private:
  bool panel_;
};

// A control wide enough for each of the texts of `keys`, in its label (`labelFont`) and as a row
// of its chooser (with or without the rows' icons).
int controlWidth(int least, const QFont& labelFont, std::initializer_list<const char*> keys, bool chooserIcons) {
  // Measures all the choices, not just the current one, so a control keeps its width and the row
  // does not shift when the choice changes. With a least width of 170, a text 90 wide needs 90 +
  // 42 + 30 = 162 and leaves 170, while one 110 wide needs 182. Each result is the starting width
  // for the next key.
  const QFontMetricsF label(labelFont), row(views::listSelectTitleFont());
  double width = least;
  for (const char* key : keys) {
    const QString text = views::LocalizedQString(key);
    width = std::max(width, std::ceil(label.horizontalAdvance(text)) + kLabelLeft + kLabelRight);
    width = views::listSelectWidthFor(width, chooserIcons, row.horizontalAdvance(text));
  }
  return static_cast<int>(std::ceil(width));
}

// Fits the image into a square of the given side and keeps its proportions, so 48 x 24 becomes 24
// x 12 for side 24. An image that cannot be found comes back as a null pixmap, without a call to
// scale it.
QPixmap scaledImage(const std::string& name, int side) {
  QPixmap pm = views::imageNamed(QString::fromStdString(name));
  if (pm.isNull()) return pm;
  return pm.scaled(side, side, Qt::KeepAspectRatio, Qt::SmoothTransformation);
}

}  // namespace

// The controller's view: forwards to the widget while it exists.
class ScreenCastViewController::Bridge final : public CastScreenControls {
 public:
  explicit Bridge(ScreenCastViewController* w) : w_(w) {}
  void removeFromParent() override {
    // w_ turns null by itself when the widget is destroyed, so a call arriving through a bridge
    // that is still held elsewhere does nothing. Each forwarding method needs this check.
    if (w_) w_->removeFromParent();
  }
  void setVoiceLabel(const std::string& k) override {
    if (w_) w_->setVoiceLabel(k);
  }
  void setVoiceIcon(const std::string& i) override {
    if (w_) w_->setVoiceIcon(i);
  }
  void setFullScreenImage(const std::string& i) override {
    if (w_) w_->setFullScreenImage(i);
  }
  void setPauseImage(const std::string& i) override {
    if (w_) w_->setPauseImage(i);
  }
  void setCastTypeUI(const std::string& i, const std::string& k) override {
    if (w_) w_->setCastTypeUI(i, k);
  }
  void setEncoderCountTitle(const std::string& t) override {
    if (w_) w_->setEncoderCountTitle(t);
  }
  void minimiseMainWindow() override {
    // Reads minimise_ at the time of the call, so a replacement given to setMinimiseMainWindow
    // after loading still counts. An empty function means nothing happens.
    if (w_ && w_->minimise_) w_->minimise_();
  }
  void rebuildSoundChooserIfOpen() override {
    if (w_) w_->rebuildSoundChooserIfOpen();
  }
  void openWindowPicker(std::function<void(const views::AppWindowInfo&)> picked) override {
    if (w_) w_->openWindowPicker(std::move(picked));
  }
  void showInfo(const std::string& key) override {
    if (w_) w_->showInfo(key);
  }

 private:
  QPointer<ScreenCastViewController> w_;
};

ScreenCastViewController::ScreenCastViewController(QWidget* parent)
    : ScreenCastViewController(ScreenCastController::applicationDependencies(), parent) {}

ScreenCastViewController::ScreenCastViewController(ScreenCastController::Dependencies deps, QWidget* parent)
    : QWidget(parent), controller_(ScreenCastController::create(std::move(deps))) {
  bridge_ = std::make_shared<Bridge>(this);
  // The default looks up the root controller and its window on each call instead of keeping them,
  // and does nothing if either is null.
  minimise_ = [] {
    if (auto* root = frame::AppDelegate::shareAppDelegate().rootViewController()) {
      if (QWidget* w = root->window()) w->showMinimized();
    }
  };
}

ScreenCastViewController::~ScreenCastViewController() {
  // A hint may still be showing for one of the buttons, and once the buttons are gone no Leave
  // event would take it down.
  views::Hover::hide();
  bridge_.reset();
}

void ScreenCastViewController::viewDidLoad() {
  // Later calls return here, so the controls are built and the controller is loaded only once. The
  // flag is set before the work starts, which also stops a nested call.
  if (loaded_) return;
  loaded_ = true;
  build();
  // Comes after build() because the controller may call the setters while it loads. They need
  // existing controls, and build() would overwrite their images with the starting ones.
  controller_->viewDidLoad(bridge_);
  // Resizes before loading are ignored by resizeEvent, so the size the widget has by now must be
  // applied here.
  layoutControls();
}

void ScreenCastViewController::build() {
  // Clicks on empty parts of the screen go nowhere.
  blocker_ = new views::BlockingEventsView(this);
  blocker_->lower();

  titleView_ = new QWidget(this);
  titleLabel_ = new views::NSLabel(titleView_);
  titleLabel_->setTextColor(QColor::fromRgbF(0.2, 0.2, 0.2, 1));
  titleLabel_->setBackgroundColor(Qt::transparent);
  titleLabel_->setText(views::LocalizedQString(castui::kKeyProjecting));
  titleLabel_->setFont(views::JPFont::getJPFontWithFontSize(18));
  deviceNameLabel_ = new views::NSLabel(titleView_);
  deviceNameLabel_->setTextColor(QColor(55, 114, 251));
  deviceNameLabel_->setBackgroundColor(Qt::transparent);
  // The name is read once, when the screen is built; later changes in the session do not reach
  // this label. Without a name the label is empty.
  deviceNameLabel_->setText(QString::fromStdString(controller_->session().deviceName().value_or("")));
  deviceNameLabel_->setFont(views::JPFont::getJPFontWithFontSize(18));

  changeVideoBtn_ = roundedPanel(this);
  voiceIcon_ = new ImageControl(changeVideoBtn_, false);
  voiceLabel_ = new views::NSLabel(changeVideoBtn_);
  voiceLabel_->setFont(views::JPFont::getJPFontWithFontSize(14));
  voiceLabel_->setTextColor(QColor(51, 51, 51));
  voiceLabel_->setBackgroundColor(Qt::transparent);
  voiceShowIcon_ = new ImageControl(changeVideoBtn_, false);

  changeWindowBtn_ = roundedPanel(this);
  windowIcon_ = new ImageControl(changeWindowBtn_, false);
  windowLabel_ = new views::NSLabel(changeWindowBtn_);
  windowLabel_->setFont(views::JPFont::getJPFontWithFontSize(14));
  windowLabel_->setTextColor(QColor(51, 51, 51));
  windowLabel_->setBackgroundColor(Qt::transparent);
  windowShowIcon_ = new ImageControl(changeWindowBtn_, false);

  fullScreenBtn_ = new ImageControl(this, true);
  pauseBtn_ = new ImageControl(this, true);
  endBtn_ = new ImageControl(this, true);
  encoderCount_ = new QPushButton(this);
  encoderCount_->hide();

  // Starting images only: the arrows follow their choosers from here on, and the controller can
  // replace the pause and full screen images through the bridge.
  setImage(voiceShowIcon_, castui::kImageArrowClosed);
  setImage(windowShowIcon_, castui::kImageArrowClosed);
  setImage(pauseBtn_, castui::kImagePlaying);
  setImage(endBtn_, castui::kImageEnd);
  setImage(fullScreenBtn_, castui::kImageFullDisabled);

  // voiceIcon_ is listed beside the panel it lies on because it has an action of its own.
  // windowIcon_ and the two arrows are left out: as plain labels they ignore mouse events, which
  // Qt then passes to the panel, so a click on them toggles the chooser.
  for (QWidget* w : {static_cast<QWidget*>(changeVideoBtn_), static_cast<QWidget*>(voiceIcon_),
                     static_cast<QWidget*>(changeWindowBtn_), static_cast<QWidget*>(fullScreenBtn_),
                     static_cast<QWidget*>(pauseBtn_), static_cast<QWidget*>(endBtn_)}) {
    w->installEventFilter(this);
    w->setCursor(Qt::PointingHandCursor);
  }
}

void ScreenCastViewController::resizeEvent(QResizeEvent*) {
  if (loaded_) layoutControls();
}

void ScreenCastViewController::layoutControls() {
  // The setters call this as well and may do so before build(), when there is nothing to place.
  if (!titleView_) return;
  blocker_->setGeometry(rect());
  // Keeps the blocker beneath its siblings; above them it would cover the controls and take their
  // clicks.
  blocker_->lower();

  // Title row: centred, 55 below the top; the two labels 10 apart, the name cut to what the
  // window has left.
  views::layOutTitleRow(titleView_, titleLabel_, deviceNameLabel_, 55);

  // Control row, centred below the middle.
  const int soundWidth = controlWidth(kSoundWidth, voiceLabel_->font(), {castui::kKeyReceiver, castui::kKeyComputer}, false);
  const int sourceWidth =
      controlWidth(kSourceWidth, windowLabel_->font(), {castui::kKeyApp, castui::kKeyExtended, castui::kKeyDesktop}, true);
  // Five controls with four gaps: at the least widths 170 + 236 + 3 * 44 + 4 * 12 = 586. A window
  // 1000 wide puts the row at x = 207; in one narrower than the row x is negative, and both ends
  // are cut by about the same amount.
  const int total = soundWidth + sourceWidth + 3 * kRowHeight + 4 * kGap;
  int x = (width() - total) / 2;
  // The first term keeps the row clear of the title when the window is low. With a title bottom of
  // 84, a height of 600 gives max(124, 320) = 320, and a height of 150 gives max(124, 95) = 124.
  const int y = std::max(titleView_->geometry().bottom() + 40, height() / 2 + 20);
  changeVideoBtn_->setGeometry(x, y, soundWidth, kRowHeight);
  x += soundWidth + kGap;
  changeWindowBtn_->setGeometry(x, y, sourceWidth, kRowHeight);
  x += sourceWidth + kGap;
  fullScreenBtn_->setGeometry(x, y, kRowHeight, kRowHeight);
  x += kRowHeight + kGap;
  pauseBtn_->setGeometry(x, y, kRowHeight, kRowHeight);
  x += kRowHeight + kGap;
  endBtn_->setGeometry(x, y, kRowHeight, kRowHeight);
  encoderCount_->setGeometry(10, height() - 34, 140, 24);

  const int iconY = (kRowHeight - kIconSide) / 2;
  voiceIcon_->setGeometry(10, iconY, kIconSide, kIconSide);
  voiceShowIcon_->setGeometry(soundWidth - 10 - 16, (kRowHeight - 16) / 2, 16, 16);
  voiceLabel_->setGeometry(kLabelLeft, 0, soundWidth - kLabelLeft - kLabelRight, kRowHeight);
  windowIcon_->setGeometry(10, iconY, kIconSide, kIconSide);
  windowShowIcon_->setGeometry(sourceWidth - 10 - 16, (kRowHeight - 16) / 2, 16, 16);
  windowLabel_->setGeometry(kLabelLeft, 0, sourceWidth - kLabelLeft - kLabelRight, kRowHeight);
  // Shrinks a label to its text's height and centres it in the row: a height of 20 puts it at y =
  // (44 - 20) / 2 = 12. It keeps the x and width set just above, so it must run after them.
  const auto centreText = [](views::NSLabel* l) {
    const int h = l->sizeHint().height();
    QRect g = l->geometry();
    l->setGeometry(g.x(), (kRowHeight - h) / 2, g.width(), h);
  };
  centreText(voiceLabel_);
  centreText(windowLabel_);

  // Open choosers follow their controls.
  for (auto [list, control] : {std::pair{voiceList_.data(), changeVideoBtn_}, std::pair{windowList_.data(), changeWindowBtn_}}) {
    if (!list) continue;
    list->move(control->x(), control->y() - 7 - list->height());
    list->raise();
  }
}

void ScreenCastViewController::setImage(QLabel* control, const std::string& name) {
  if (!control) return;
  // The side depends on which control it is: 16 for the two arrows, 24 for the others. The three
  // buttons are 44 square, so their image has a margin of 10.
  const int side = control == fullScreenBtn_ || control == pauseBtn_ || control == endBtn_ ? kIconSide
                   : (control == voiceShowIcon_ || control == windowShowIcon_)          ? 16
                                                                                         : kIconSide;
  control->setPixmap(scaledImage(name, side));
  // A pixmap does not carry its file name, so the name is kept as a property for imageNameOf to
  // read.
  control->setProperty("pivraImageName", QString::fromStdString(name));
}

QString ScreenCastViewController::imageNameOf(const QLabel* control) const {
  return control ? control->property("pivraImageName").toString() : QString();
}

// ---- the controller's calls --------------------------------------------------------------------

void ScreenCastViewController::setVoiceLabel(const std::string& key) {
  if (!voiceLabel_) return;
  voiceLabel_->setText(views::LocalizedQString(key));
  layoutControls();
}

void ScreenCastViewController::setVoiceIcon(const std::string& image) { setImage(voiceIcon_, image); }
void ScreenCastViewController::setFullScreenImage(const std::string& image) { setImage(fullScreenBtn_, image); }
void ScreenCastViewController::setPauseImage(const std::string& image) { setImage(pauseBtn_, image); }

void ScreenCastViewController::setCastTypeUI(const std::string& image, const std::string& key) {
  setImage(windowIcon_, image);
  if (windowLabel_) windowLabel_->setText(views::LocalizedQString(key));
  layoutControls();
}

void ScreenCastViewController::setEncoderCountTitle(const std::string& title) {
  if (encoderCount_) encoderCount_->setText(QString::fromStdString(title));
}

void ScreenCastViewController::rebuildSoundChooserIfOpen() {
  // Needed because the calls below are toggles: with a closed chooser the first would open it and
  // the second close it again.
  if (!voiceList_) return;
  clickVoiceBtn();  // closes
  clickVoiceBtn();  // opens with the current choice marked
}

void ScreenCastViewController::openWindowPicker(std::function<void(const views::AppWindowInfo&)> picked) {
  views::WIndowManager::getAppWindowWithVC(this, views::Rect{134, 112, 423, 252}, std::move(picked));
}

void ScreenCastViewController::showInfo(const std::string& key) {
  views::ToastHUD::showInfoMessage(views::LocalizedQString(key));
}

// Can be reached from inside eventFilter or a chooser's callback, while this object's methods are
// still on the stack. That is why it ends with deleteLater, which puts the deletion off until
// control is back in the event loop. After setParent(nullptr) the former parent no longer owns the
// widget.
void ScreenCastViewController::removeFromParent() {
  views::Hover::hide();
  closeChooser(voiceList_, voiceShowIcon_);
  closeChooser(windowList_, windowShowIcon_);
  hide();
  setParent(nullptr);
  deleteLater();
}

// ---- choosers ----------------------------------------------------------------------------------

views::ListSelectView* ScreenCastViewController::openChooser(QWidget* control, std::vector<views::ListSelectEntry> entries,
                                                             std::function<void(const views::ListSelectEntry&)> chosen) {
  // Brings the control's geometry up to date before the chooser's frame and position are taken
  // from it.
  layoutControls();
  auto* list = new views::ListSelectView(views::bottomLeftFrameOf(control), std::move(entries), std::move(chosen), this);
  // Its bottom 7 above the control's top, its left on the control's left, at the size it took.
  list->move(control->x(), control->y() - 7 - list->height());
  // A child widget created after its parent became visible stays hidden until it is shown
  // explicitly.
  list->show();
  list->raise();
  return list;
}

void ScreenCastViewController::closeChooser(QPointer<views::ListSelectView>& list, QLabel* arrow) {
  if (list) {
    // A choice closes the chooser from within the chooser's own callback, so the list is hidden at
    // once but deleted later; deleting it here would destroy the running callback. With no list
    // open only the arrow is reset, so calling this twice does no harm.
    list->hide();
    list->deleteLater();
  }
  list = nullptr;
  setImage(arrow, castui::kImageArrowClosed);
}

void ScreenCastViewController::toggleChooser(QPointer<views::ListSelectView>& list, QWidget* control, QLabel* arrow,
                                             std::vector<views::ListSelectEntry> (ScreenCastController::*entries)() const,
                                             void (ScreenCastController::*choose)(const views::ListSelectEntry&)) {
  // Only this chooser's own slot is looked at, so opening one leaves the other as it is.
  if (list) {
    closeChooser(list, arrow);
    return;
  }
  QPointer<ScreenCastViewController> self(this);
  QPointer<views::ListSelectView>* slot = &list;  // a member of this screen: used only while it lives
  // The entries are fetched anew at each opening, so they reflect the controller's present state.
  list = openChooser(control, ((*controller_).*entries)(), [self, slot, arrow, choose](const views::ListSelectEntry& e) {
    if (!self) return;
    ((*self->controller_).*choose)(e);
    // Closes whatever the slot holds after the choice, not the list that was clicked: if handling
    // the choice rebuilt the chooser through rebuildSoundChooserIfOpen, the slot now points to the
    // new list.
    self->closeChooser(*slot, arrow);
  });
  setImage(arrow, castui::kImageArrowOpen);
}

void ScreenCastViewController::clickVoiceBtn() {
  toggleChooser(voiceList_, changeVideoBtn_, voiceShowIcon_, &ScreenCastController::soundChooserEntries,
                &ScreenCastController::handleSoundChoice);
}

void ScreenCastViewController::clickChangeWindowBtn() {
  toggleChooser(windowList_, changeWindowBtn_, windowShowIcon_, &ScreenCastController::sourceChooserEntries,
                &ScreenCastController::selectWindow);
}

// ---- mouse -------------------------------------------------------------------------------------

bool ScreenCastViewController::eventFilter(QObject* watched, QEvent* event) {
  const auto type = event->type();
  if (type == QEvent::MouseButtonRelease) {
    auto* me = static_cast<QMouseEvent*>(event);
    auto* w = qobject_cast<QWidget*>(watched);
    // Qt sends the release to the widget that was pressed, even if the pointer has left it.
    // Testing the position lets the user cancel by dragging off: on a 44 x 44 button a release at
    // (50, 10) does nothing.
    if (me->button() != Qt::LeftButton || !w || !w->rect().contains(me->position().toPoint())) return false;
    if (watched == voiceIcon_) {
      clickVoiceIcon();
    } else if (watched == changeVideoBtn_) {
      clickVoiceBtn();
    } else if (watched == changeWindowBtn_) {
      clickChangeWindowBtn();
    } else if (watched == fullScreenBtn_) {
      clickFullBtn();
    } else if (watched == pauseBtn_) {
      clickPauseBtn();
    } else if (watched == endBtn_) {
      clickEndBtn();
    } else {
      return false;
    }
    // Consumes the release, so a click on voiceIcon_ does not go on to the panel under it and
    // toggle the chooser too.
    return true;
  }
  if (type == QEvent::MouseButtonPress && watched == voiceIcon_) return true;  // not the panel's click
  if (type == QEvent::Enter) {
    const char* hint = watched == pauseBtn_        ? castui::kHintPause
                       : watched == fullScreenBtn_ ? castui::kHintFullScreen
                       : watched == endBtn_        ? castui::kHintEnd
                                                   : nullptr;
    // A hint exists only for the three buttons compared above, all of them widgets, which makes
    // the cast valid. Enter and Leave are not consumed, so the controls still receive them.
    if (hint) views::Hover::showHoverWithTitle(views::LocalizedQString(hint), this, static_cast<QWidget*>(watched));
  } else if (type == QEvent::Leave) {
    if (watched == pauseBtn_ || watched == fullScreenBtn_ || watched == endBtn_) views::Hover::hide();
  }
  return QWidget::eventFilter(watched, event);
}

}  // namespace pivra
