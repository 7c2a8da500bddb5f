#include "views/SmallViews.h"

#include <QGraphicsDropShadowEffect>
#include <QMouseEvent>
#include <QPainter>

#include "views/Images.h"

namespace pivra::views {

TeskTitleBarView::TeskTitleBarView(QWidget* parent) : QWidget(parent) {}

const QPixmap& TeskTitleBarView::image() {
  if (!imageLoaded_) {
    image_ = imageNamed(QStringLiteral("图标"));
    imageLoaded_ = true;
  }
  return image_;
}

QRectF TeskTitleBarView::imageRect() const {
  const QSizeF size(47.5, 11.5);
  return {(width() - size.width()) / 2, (height() - size.height()) / 2, size.width(), size.height()};
}

void TeskTitleBarView::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::SmoothPixmapTransform);
  const QPixmap& pm = image();
  if (!pm.isNull()) p.drawPixmap(imageRect(), pm, QRectF(pm.rect()));
}

HomeLeftBaseView::HomeLeftBaseView(QWidget* parent) : QWidget(parent) {
  setAutoFillBackground(true);
  QPalette p = palette();
  p.setColor(QPalette::Window, Qt::white);
  setPalette(p);
  auto* shadow = new QGraphicsDropShadowEffect(this);
  shadow->setColor(QColor(52, 52, 52, qRound(0.2 * 255)));
  shadow->setOffset(0, 10);  // below the panel
  shadow->setBlurRadius(10);
  setGraphicsEffect(shadow);
}

FilledView::FilledView(const QColor& color, double radius, QWidget* parent, Clicks clicks)
    : QWidget(parent), color_(color), radius_(radius), clicks_(clicks) {
  if (clicks_ == Clicks::PassThrough) setAttribute(Qt::WA_TransparentForMouseEvents);
}

void FilledView::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  p.setPen(Qt::NoPen);
  p.setBrush(color_);
  p.drawRoundedRect(QRectF(rect()), radius_, radius_);
}

void FilledView::mousePressEvent(QMouseEvent* e) {
  if (clicks_ == Clicks::Swallow)
    e->accept();
  else
    QWidget::mousePressEvent(e);
}

void FilledView::mouseReleaseEvent(QMouseEvent* e) {
  if (clicks_ == Clicks::Swallow)
    e->accept();
  else
    QWidget::mouseReleaseEvent(e);
}

QPushButton* cornerCloseButton(QWidget* parent, int width) {
  auto* b = new QPushButton(parent);
  b->setObjectName(QStringLiteral("closeBtn"));
  b->setFlat(true);
  b->setCursor(Qt::PointingHandCursor);
  b->setIcon(QIcon(imageNamed(QStringLiteral("黑叉叉"))));
  b->setIconSize(QSize(16, 16));
  b->setStyleSheet(QStringLiteral("QPushButton { border: none; background: transparent; }"));
  b->setGeometry(width - 16 - 24, 12, 24, 24);
  return b;
}

}  // namespace pivra::views
