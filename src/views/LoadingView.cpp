#include "views/LoadingView.h"

#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>

#include <numbers>

#include "platform/log/log.h"
#include "views/Images.h"
#include "views/MainThread.h"
#include "views/OverlayWindow.h"
#include "views/core/ViewGeometry.h"

namespace pivra::views {
namespace {

// The block outlives the widget: a host window that is deleted takes the overlay with it.
LoadingFinishBlock& storedBlock() {
  static LoadingFinishBlock block;
  return block;
}

QPointer<LoadingView>& sharedPointer() {
  static QPointer<LoadingView> view;
  return view;
}

QRectF toQt(const Rect& bottomLeft, double parentHeight) {
  Rect r = flipToTopLeft(bottomLeft, parentHeight);
  return {r.x, r.y, r.width, r.height};
}

}  // namespace

LoadingView::LoadingView() : BlockingEventsView(nullptr) {
  setAttribute(Qt::WA_NoSystemBackground);
  frameTimer_.setInterval(33);
  connect(&frameTimer_, &QTimer::timeout, this, [this] {
    if (!isTurning()) frameTimer_.stop();
    update();
  });
}

LoadingView* LoadingView::sharedIntance() {
  auto& view = sharedPointer();
  if (!view) view = new LoadingView();
  return view.data();
}

void LoadingView::show(LoadingFinishBlock block) {
  postToMainQueue([block = std::move(block)]() mutable { sharedIntance()->showOnMain(std::move(block)); });
}

void LoadingView::hide() {
  postToMainQueue([] { sharedIntance()->hideOnMain(); });
}

void LoadingView::showOnMain(LoadingFinishBlock block) {
  storedBlock() = std::move(block);
  QWidget* host = overlayWindow();
  if (!host) {
    LOG_INFO("loading overlay: no kept window to show it on");
    return;
  }
  if (parentWidget() != host) setParent(host);
  // The size is taken once; the overlay does not follow a later resize of the window.
  setGeometry(0, 0, host->width(), host->height());
  raise();
  QWidget::show();
  shownAt_ = dispatch::now();
  frameTimer_.start();
  update();
}

void LoadingView::hideOnMain() {
  if (auto block = storedBlock()) block(true);
  removeFromHost();
}

void LoadingView::clickCancel() {
  if (auto block = storedBlock()) block(false);
  removeFromHost();
}

void LoadingView::removeFromHost() {
  frameTimer_.stop();
  pressed_ = false;
  if (parentWidget()) {
    QWidget::hide();
    setParent(nullptr);
  }
}

QRectF LoadingView::bgViewFrame() const {
  return toQt(loadingBoxFrame(width(), height()), height());
}

QRectF LoadingView::loadingImageFrame() const {
  QRectF box = bgViewFrame();
  QRectF inBox = toQt(views::loadingImageFrame(), box.height());
  return inBox.translated(box.topLeft());
}

const QPixmap& LoadingView::loadingImage() {
  if (!imageLoaded_) {
    image_ = imageNamed(QStringLiteral("加载中"));
    imageLoaded_ = true;
  }
  return image_;
}

bool LoadingView::isTurning() const { return isShown() && loadingIsTurning(dispatch::now() - shownAt_); }

double LoadingView::rotation() const { return isShown() ? loadingRotation(dispatch::now() - shownAt_) : 0; }

void LoadingView::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  p.setRenderHint(QPainter::SmoothPixmapTransform);
  p.fillRect(rect(), QColor::fromRgbF(0, 0, 0, 0.15));

  QPainterPath box;
  box.addRoundedRect(bgViewFrame(), 10, 10);
  p.fillPath(box, Qt::white);

  const QPixmap& pm = loadingImage();
  if (pm.isNull()) return;
  QRectF target = loadingImageFrame();
  p.save();
  p.translate(target.center());
  // Counter-clockwise on screen: negative in the widget's downward-y coordinates.
  p.rotate(-rotation() * 180.0 / std::numbers::pi);
  p.drawPixmap(QRectF(-target.width() / 2, -target.height() / 2, target.width(), target.height()), pm,
               QRectF(pm.rect()));
  p.restore();
}

void LoadingView::mousePressEvent(QMouseEvent* e) {
  e->accept();
  if (e->button() == Qt::LeftButton) pressed_ = true;
}

void LoadingView::mouseReleaseEvent(QMouseEvent* e) {
  e->accept();
  // A click is a press and a release on the overlay.
  if (e->button() == Qt::LeftButton && pressed_) {
    pressed_ = false;
    if (rect().contains(e->position().toPoint())) clickCancel();
  }
}

void LoadingView::mouseDoubleClickEvent(QMouseEvent* e) { mousePressEvent(e); }

}  // namespace pivra::views
