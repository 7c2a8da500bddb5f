#include "views/LoadingView.h"

#include <QMouseEvent>
#include <QPainter>
#include <QFontMetrics>
#include <QPainterPath>

#include <numbers>

#include "platform/log/log.h"
#include "views/Images.h"
#include "views/JPFont.h"
#include "views/MainThread.h"
#include "views/OverlayWindow.h"
#include "views/core/LocalizedString.h"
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

// The text's lines: their size, the gap below the image and between them, the padding below
// and beside them, and the box's distance from the window's sides at most.
constexpr int kTextSize = 14;
constexpr int kBelowImage = 12;
constexpr int kLineGap = 6;
constexpr int kTextPadding = 20;
constexpr int kBottomPadding = 16;
constexpr int kBoxMargin = 20;
// The cancel line's text.
constexpr const char* kKeyCancel = "loadingCancel";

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

void LoadingView::show(LoadingFinishBlock block) { show(std::move(block), QString()); }

void LoadingView::show(LoadingFinishBlock block, const QString& text) {
  postToMainQueue(
      [block = std::move(block), text]() mutable { sharedIntance()->showOnMain(std::move(block), text); });
}

void LoadingView::hide() {
  postToMainQueue([] { sharedIntance()->hideOnMain(); });
}

void LoadingView::showOnMain(LoadingFinishBlock block, const QString& text) {
  storedBlock() = std::move(block);
  // One line: a receiver's name may bring its own line breaks.
  text_ = text.simplified();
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

QFont LoadingView::textFont() const { return JPFont::getJPFontWithFontSize(kTextSize); }

QString LoadingView::cancelText() const { return QString::fromStdString(LocalizedString(kKeyCancel)); }

// The text as it fits the widest box the window takes.
QString LoadingView::shownText() const {
  if (text_.isEmpty()) return {};
  const int widest = std::max(0, width() - 2 * kBoxMargin - 2 * kTextPadding);
  return QFontMetrics(textFont()).elidedText(text_, Qt::ElideMiddle, widest);
}

QRectF LoadingView::bgViewFrame() const {
  const QRectF bare = toQt(loadingBoxFrame(width(), height()), height());
  if (text_.isEmpty()) return bare;
  // Wide enough for both lines, and tall enough for them below the image.
  const QFontMetrics fm(textFont());
  const int lines = std::max(fm.horizontalAdvance(shownText()), fm.horizontalAdvance(cancelText()));
  const double w = std::max(bare.width(), double(lines + 2 * kTextPadding));
  const double imageBottom = toQt(views::loadingImageFrame(), bare.height()).bottom();
  const double h = imageBottom + kBelowImage + 2 * fm.height() + kLineGap + kBottomPadding;
  return {(width() - w) / 2, (height() - h) / 2, w, h};
}

QRectF LoadingView::loadingImageFrame() const {
  const QRectF box = bgViewFrame();
  const QRectF bare = toQt(loadingBoxFrame(width(), height()), height());
  // The image keeps its place in the bare box, centred across a wider one.
  const QRectF inBox = toQt(views::loadingImageFrame(), bare.height());
  return inBox.translated(box.left() + (box.width() - bare.width()) / 2, box.top());
}

QRectF LoadingView::textFrame() const {
  if (text_.isEmpty()) return {};
  const QRectF box = bgViewFrame();
  const double line = QFontMetrics(textFont()).height();
  return {box.left(), loadingImageFrame().bottom() + kBelowImage, box.width(), line};
}

QRectF LoadingView::cancelFrame() const {
  if (text_.isEmpty()) return {};
  const QRectF t = textFrame();
  return t.translated(0, t.height() + kLineGap);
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

  if (!text_.isEmpty()) {
    p.setFont(textFont());
    p.setPen(QColor(51, 51, 51));
    p.drawText(textFrame(), Qt::AlignCenter | Qt::TextSingleLine, shownText());
    p.setPen(QColor(55, 114, 251));
    p.drawText(cancelFrame(), Qt::AlignCenter | Qt::TextSingleLine, cancelText());
  }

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
