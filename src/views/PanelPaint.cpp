/*
 * Paints a panel's rounded background and attaches its shadow as a graphics effect.
 */
#include "views/PanelPaint.h"

#include <QGraphicsDropShadowEffect>
#include <QPainter>
#include <QPainterPath>

namespace pivra::views {

void paintRoundedFill(QWidget* w, double radius, const QColor& color) {
  QPainter p(w);
  p.setRenderHint(QPainter::Antialiasing);
  QPainterPath path;
  path.addRoundedRect(QRectF(w->rect()), radius, radius);
  p.fillPath(path, color);
}

void addPanelShadow(QWidget* w) {
  auto* shadow = new QGraphicsDropShadowEffect(w);
  // Alpha 26 of 255 is about 10 % black.
  shadow->setColor(QColor(0, 0, 0, 26));
  shadow->setOffset(0, 4);
  shadow->setBlurRadius(8);
  // The widget owns its effect, and setting one deletes the effect it had before.
  w->setGraphicsEffect(shadow);
}

}  // namespace pivra::views
