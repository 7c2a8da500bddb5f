/*
 * Shows a reverse cast in a Qt window. The content view paints the shared player's current picture
 * with a button bar along the bottom, and passes mouse, wheel, button and resize events to the
 * core. An accepted close posts a notification on which the core tears the cast down; when the
 * core wants to close, it calls a hook that closes this same window, so both ways meet. While the
 * window is the kept one the home window is hidden, and the core's first closing step makes the
 * home window the kept one again.
 */
#include "Screen/vc/reverse/ui/ReverseScreenViewController.h"

#include <QApplication>
#include <QCloseEvent>
#include <QGuiApplication>
#include <QImage>
#include <QMouseEvent>
#include <QPainter>
#include <QScreen>
#include <QToolButton>
#include <QVBoxLayout>
#include <QWheelEvent>

#include "media/video/VideoPlayer.h"
#include "platform/log/log.h"
#include "views/GiveAuthorView.h"
#include "views/Hover.h"
#include "views/Images.h"
#include "views/LocalizedQString.h"
#include "views/MainThread.h"

namespace pivra::reverse {

namespace {

void makeWhite(QWidget* w) {
  // A child QWidget does not paint its own background by default, so the palette colour would not
  // show without this.
  w->setAutoFillBackground(true);
  QPalette p = w->palette();
  p.setColor(QPalette::Window, Qt::white);
  w->setPalette(p);
}

struct BarButton {
  int tag;
  const char* image;
  const char* hint;  // the key of its hover hint
};
// The order here is the order from left to right in the bar.
constexpr BarButton kBarButtons[] = {
    {kButtonMultitask, "多任务", "reverseHintMultitask"},
    {kButtonHome, "主页", "reverseHintHome"},
    {kButtonBack, "撤销", "reverseHintBack"},
    {kButtonAnnotate, "批注", "reverseHintAnnotate"},
};
// A property under this name marks a widget as having a hover hint; eventFilter looks for it.
constexpr const char* kHintProperty = "hintKey";

}  // namespace

// The view the player's layer is drawn in.
class ReverseScreenViewController::LayerHost final : public VideoLayerHost {
 public:
  explicit LayerHost(QWidget* view) : view_(view) {}
  void displayLayerNeedsDisplay() override {
    // The request may come from another thread and run after the view is gone. The QPointer copy
    // is then null and the update is skipped.
    QPointer<QWidget> view = view_;
    views::runOnMainThread([view] {
      if (view) view->update();
    });
  }

 private:
  QPointer<QWidget> view_;
};

ReverseScreenViewController::ReverseScreenViewController(QWidget* parent, NetServiceInfo& info,
                                                         ReverseSessionPortPtr port)
    : QWidget(parent), core_(ReverseScreenCore::create(info, std::move(port))) {
  // The size is set before viewDidLoad, which reports it to the core.
  resize(800, 600);
  viewDidLoad();
}

ReverseScreenViewController::~ReverseScreenViewController() {
  LOG_INFO("---- ReverseScreenViewController dealloc -----");
}

void ReverseScreenViewController::viewDidLoad() {
  makeWhite(this);
  // Without tracking, Qt delivers moves only while a button is held, and MouseMoved would never be
  // sent.
  setMouseTracking(true);
  QPointer<ReverseScreenViewController> self(this);
  ReverseScreenCore::WindowHooks hooks;
  hooks.restoreKeptWindow = [] {
    // Captures nothing of the view, so this step works even when the view has already been
    // destroyed.
    auto& delegate = frame::AppDelegate::shareAppDelegate();
    if (auto* root = delegate.rootViewController()) delegate.setShowWindow(root->window());
    // An invitation asked over this window is still to be answered, over the home window.
    views::GiveAuthorView::followKeptWindow();
  };
  hooks.closeWindow = [self] {
    // The core can outlive this view through its process-wide reference, hence the QPointer.
    // window() is the top-level window, whose closeEvent starts the teardown.
    if (self) self->window()->close();
  };
  // A hidden widget gets its resize event only when it is shown, so the core is told the starting
  // size here.
  core_->setViewSize(width(), height());
  core_->viewDidLoad(std::move(hooks));
  setupDisplayLayer();
}

void ReverseScreenViewController::setupDisplayLayer() {
  layerHost_ = std::make_shared<LayerHost>(this);
  VideoPlayer::sharedManager().setView(layerHost_);

  bottomView_ = new QWidget(this);
  bottomView_->setObjectName(QStringLiteral("bottomView"));
  makeWhite(bottomView_);
  // Qt discards moves without a pressed button over a widget that does not track. With tracking
  // on, the bar and its inner view ignore them and they pass up to this view.
  bottomView_->setMouseTracking(true);

  foldView_ = new QWidget(bottomView_);
  foldView_->setObjectName(QStringLiteral("foldView"));
  foldView_->setMouseTracking(true);
  foldView_->resize(150, kBarHeight);
  int x = 0;
  for (const auto& b : kBarButtons) {
    auto* button = new QToolButton(foldView_);
    button->setProperty("tag", b.tag);
    button->setObjectName(QStringLiteral("button%1").arg(b.tag));
    button->setAutoRaise(true);
    button->setStyleSheet(QStringLiteral("QToolButton { border: none; background: transparent; }"));
    button->setIcon(QIcon(views::imageNamed(QString::fromUtf8(b.image))));
    button->setIconSize(QSize(22, 22));
    // Buttons of 22 set 43 apart start at 0, 43, 86 and 129, leaving gaps of 21.
    button->setGeometry(x, 14, 22, 22);
    button->setCursor(Qt::PointingHandCursor);
    button->setProperty(kHintProperty, QString::fromLatin1(b.hint));
    // Enter and Leave go to the button and not to this view, so the hints need a filter.
    button->installEventFilter(this);
    const int tag = b.tag;
    connect(button, &QToolButton::clicked, this, [this, tag] { core_->buttonAction(tag); });
    x += 43;
  }
  foldView_->setVisible(core_->showsRemoteControls());
  // The bar's geometry follows the view (resizeEvent).
  bottomView_->setGeometry(0, height() - kBarHeight, width(), kBarHeight);
  foldView_->move((width() - foldView_->width()) / 2, 0);
}

QToolButton* ReverseScreenViewController::buttonWithTag(int tag) const {
  // Null before setupDisplayLayer has run, and for a tag that no button carries.
  return foldView_ ? foldView_->findChild<QToolButton*>(QStringLiteral("button%1").arg(tag)) : nullptr;
}

// Computes the rectangle as paintEvent does, so a change to one belongs in both. Empty while there
// is no picture.
QRectF ReverseScreenViewController::pictureRect() const {
  auto picture = VideoPlayer::sharedManager().displayLayer()->currentPicture();
  if (!picture) return {};
  LayerRect frame = VideoDisplayLayer::frameInView(width(), height());
  LayerRect r = VideoDisplayLayer::aspectFitRect(picture->width, picture->height, frame);
  return QRectF(r.x, r.y, r.width, r.height);
}

void ReverseScreenViewController::showEvent(QShowEvent* e) {
  QWidget::showEvent(e);
  // Show events recur, for example after hiding, but the session is marked as reverse casting only
  // on the first.
  if (!appeared_) {
    appeared_ = true;
    core_->viewWillAppear();
  }
}

void ReverseScreenViewController::resizeEvent(QResizeEvent* e) {
  QWidget::resizeEvent(e);
  if (bottomView_) {
    bottomView_->setGeometry(0, height() - kBarHeight, width(), kBarHeight);
    foldView_->move((width() - foldView_->width()) / 2, 0);
  }
  // The size goes first, because sizeChange computes the letterbox from the stored one.
  core_->setViewSize(width(), height());
  core_->sizeChange();
}

void ReverseScreenViewController::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  const LayerRect frame = VideoDisplayLayer::frameInView(width(), height());
  const QRectF frameRect(frame.x, frame.y, frame.width, frame.height);
  // The whole picture area is filled first, so whatever the picture leaves uncovered is black, as
  // is the area before the first picture.
  painter.fillRect(frameRect, Qt::black);
  auto layer = VideoPlayer::sharedManager().displayLayer();
  if (layer->host().get() != layerHost_.get()) return;  // the layer went to another view
  auto picture = layer->currentPicture();
  if (!picture) return;
  // QImage uses the pixel memory without copying it, so picture has to stay in scope until
  // drawImage is done.
  const QImage image(picture->pixels.data(), picture->width, picture->height, picture->stride, QImage::Format_ARGB32);
  const LayerRect r = VideoDisplayLayer::aspectFitRect(picture->width, picture->height, frame);
  painter.setRenderHint(QPainter::SmoothPixmapTransform);
  painter.drawImage(QRectF(r.x, r.y, r.width, r.height), image);
}

void ReverseScreenViewController::sendEventToServceWithEvent(ReverseMouseEvent event, const QPointF& position) {
  // The window's point with its origin at the bottom left.
  QWidget* w = window();
  // Positions are relative to this view, while the core expects window coordinates with y counted
  // upwards. In a window 650 high, a point 100 below the top arrives as y = 550.
  const QPointF inWindow = w == this ? position : mapTo(w, position);
  core_->sendEventToServceWithEvent(event, inWindow.x(), w->height() - inWindow.y());
}

void ReverseScreenViewController::mousePressEvent(QMouseEvent* e) {
  if (e->button() == Qt::LeftButton) {
    LOG_INFO("-- 左键按下 --");
    sendEventToServceWithEvent(ReverseMouseEvent::LeftMouseDown, e->position());
  } else if (e->button() == Qt::RightButton) {
    LOG_INFO("-- 右键按下 --");
    sendEventToServceWithEvent(ReverseMouseEvent::RightMouseDown, e->position());
  }
  // Other buttons send nothing, yet they are accepted too, so the event does not travel on to the
  // parent widget.
  e->accept();
}

void ReverseScreenViewController::mouseReleaseEvent(QMouseEvent* e) {
  if (e->button() == Qt::LeftButton) {
    LOG_INFO("-- 左键抬起 --");
    sendEventToServceWithEvent(ReverseMouseEvent::LeftMouseUp, e->position());
  } else if (e->button() == Qt::RightButton) {
    LOG_INFO("-- 抬起按下 --");
    sendEventToServceWithEvent(ReverseMouseEvent::RightMouseUp, e->position());
  }
  e->accept();
}

void ReverseScreenViewController::mouseMoveEvent(QMouseEvent* e) {
  // For a move, button() is always NoButton, so the held buttons come from buttons(). The left
  // button decides even when others are held with it; a move with only other buttons held sends
  // nothing.
  if (e->buttons() & Qt::LeftButton) {
    LOG_INFO("-- 拖动 --");
    sendEventToServceWithEvent(ReverseMouseEvent::LeftMouseDragged, e->position());
  } else if (e->buttons() == Qt::NoButton) {
    LOG_INFO("-- 移动 --");
    sendEventToServceWithEvent(ReverseMouseEvent::MouseMoved, e->position());
  }
  e->accept();
}

void ReverseScreenViewController::wheelEvent(QWheelEvent* e) {
  LOG_INFO("-- 滚动 --");
  sendEventToServceWithEvent(ReverseMouseEvent::ScrollWheel, e->position());
  e->accept();
}

bool ReverseScreenViewController::eventFilter(QObject* watched, QEvent* event) {
  const QVariant hint = watched->property(kHintProperty);
  // The parent check limits the hints to the bar's own buttons, which also makes the cast to
  // QWidget below valid.
  if (hint.isValid() && watched->parent() == foldView_) {
    if (event->type() == QEvent::Enter) {
      views::Hover::showHoverWithTitle(views::LocalizedQString(hint.toString().toStdString()), this,
                                       static_cast<QWidget*>(watched));
    } else if (event->type() == QEvent::Leave || event->type() == QEvent::Hide) {
      // Hide counts as well as Leave, so that a hint does not outlast a button that disappears
      // under the pointer.
      views::Hover::hide();
    }
  }
  // The event is passed on and not consumed, so the button still reacts to it.
  return QWidget::eventFilter(watched, event);
}

// ---- the window ------------------------------------------------------------------------------

class ReverseScreenWindowController::Window final : public QWidget {
 public:
  Window() : QWidget(nullptr, Qt::Window) {}

 protected:
  void closeEvent(QCloseEvent* e) override {
    QWidget::closeEvent(e);
    // Posted only for an accepted close, because the core ends the cast on it.
    if (e->isAccepted()) notify::NotificationCenter::defaultCenter().post(kReverseWindowWillCloseNotification);
  }
  void changeEvent(QEvent* e) override {
    QWidget::changeEvent(e);
    // Minimising takes the window it belongs to along.
    if (e->type() == QEvent::WindowStateChange && isMinimized() && parentWidget())
      parentWidget()->window()->showMinimized();
  }
};

ReverseScreenWindowController::ReverseScreenWindowController(NetServiceInfo& info, ReverseSessionPortPtr port) {
  auto* w = new Window();
  window_ = w;
  // The home window is hidden while this one shows, so Qt could take this close for that of the
  // last window and quit the application.
  w->setAttribute(Qt::WA_QuitOnClose, false);
  auto* layout = new QVBoxLayout(w);
  layout->setContentsMargins(0, 0, 0, 0);
  // The window is the Qt parent and deletes the content with itself.
  content_ = new ReverseScreenViewController(w, info, std::move(port));
  layout->addWidget(content_);
  // The bar's height is added so that the picture area starts at 800 x 600.
  w->resize(800, 600 + ReverseScreenViewController::kBarHeight);
  windowDidLoad(info);
}

ReverseScreenWindowController::~ReverseScreenWindowController() {
  LOG_INFO("---- ReverseScreenWindowController dealloc ----");
  // Possibly inside the window's own close handling: let Qt finish with it first.
  if (window_) window_->deleteLater();
}

QWidget* ReverseScreenWindowController::window() { return window_.data(); }

void ReverseScreenWindowController::windowDidLoad(NetServiceInfo& info) {
  QWidget* w = window_.data();
  // Beside the home window, also titled "Pivra Cast", it is told apart by whose screen it shows.
  const auto receiver = info.deviceName();
  // A missing name and an empty one both fall back to the fixed title.
  w->setWindowTitle(receiver && !receiver->empty() ? QString::fromStdString(*receiver) : QStringLiteral("Pivra Cast"));
  makeWhite(w);
  // Null when no screen is connected; the window then keeps its default position.
  if (QScreen* screen = QGuiApplication::primaryScreen()) {
    const QRect area = screen->availableGeometry();
    w->move(area.center() - QPoint(w->width() / 2, w->height() / 2));
  }
}

void ReverseScreenWindowController::showAsKeptWindow() {
  if (!window_) return;
  auto& delegate = frame::AppDelegate::shareAppDelegate();
  QWidget* home = nullptr;
  if (auto* root = delegate.rootViewController()) home = root->window();
  delegate.setShowWindow(window_.data());
  // An invitation waiting over the home window, which hides now, is asked here.
  views::GiveAuthorView::followKeptWindow();
  delegate.bringShowWindowToFront();
  // The home window is hidden last, once this one is in front. The comparison prevents the window
  // from hiding itself if the root view ever sits in it.
  if (home && home != window_.data()) home->hide();
}

std::unique_ptr<ReverseScreenWindowController> instantiateReverseScreenWindowController() {
  // The caller owns the controller, whose destructor schedules the window's deletion.
  return std::make_unique<ReverseScreenWindowController>();
}

}  // namespace pivra::reverse
