/*
 * Fills its area with one colour and accepts presses, releases, double clicks and wheel turns,
 * because Qt hands an ignored one on to the parent widget.
 */
#include "views/BlockingEventsView.h"

#include <QMouseEvent>
#include <QPainter>
#include <QWheelEvent>

namespace pivra::views {

BlockingEventsView::BlockingEventsView(QWidget* parent) : QWidget(parent) {}

void BlockingEventsView::setLayerBackgroundColor(const QColor& color) {
  color_ = color;
  update();
}

void BlockingEventsView::paintEvent(QPaintEvent*) {
  // With a fully transparent colour nothing is drawn, but clicks are still taken.
  if (color_.alpha() == 0) return;
  QPainter p(this);
  p.fillRect(rect(), color_);
}

void BlockingEventsView::mousePressEvent(QMouseEvent* e) { e->accept(); }
void BlockingEventsView::mouseReleaseEvent(QMouseEvent* e) { e->accept(); }
void BlockingEventsView::mouseDoubleClickEvent(QMouseEvent* e) { e->accept(); }
void BlockingEventsView::wheelEvent(QWheelEvent* e) { e->accept(); }

}  // namespace pivra::views
