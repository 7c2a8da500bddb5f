// Draws the settings and about panels' images into the current folder (resources/images/):
//   g++ -std=c++20 -fPIC draw_settings_icons.cpp -o draw $(pkg-config --cflags --libs Qt6Gui)
//   QT_QPA_PLATFORM=offscreen ./draw
// Each is drawn at twice its size in points.
#include <QGuiApplication>
#include <QPainterPath>

#include "icon_drawing.h"

static const QColor kInk(51, 51, 51);
static const QColor kBlue(55, 114, 251);
static const QColor kRing(190, 196, 206);

// An image `points` square, drawn on a 24-unit grid.
static void save(const char* name, int points, const std::function<void(QPainter&, double)>& draw) {
  const int px = points * 2;
  save(name, px, px, draw, px / 24.0);
}

int main(int argc, char** argv) {
  QGuiApplication app(argc, argv);
  // Edit: a pencil over a base line.
  save("修改", 24, [](QPainter& p, double s) {
    p.setPen(pen(kInk, 1.8 * s));
    QPainterPath body;
    body.moveTo(6 * s, 18 * s);
    body.lineTo(6.6 * s, 14.6 * s);
    body.lineTo(15.5 * s, 5.7 * s);
    body.lineTo(18.3 * s, 8.5 * s);
    body.lineTo(9.4 * s, 17.4 * s);
    body.closeSubpath();
    p.drawPath(body);
    p.drawLine(QPointF(13.6 * s, 7.6 * s), QPointF(16.4 * s, 10.4 * s));
    p.drawLine(QPointF(5 * s, 21 * s), QPointF(19 * s, 21 * s));
  });
  // A chosen radio button: a blue ring with a blue dot.
  save("已选择", 20, [](QPainter& p, double s) {
    p.setPen(pen(kBlue, 1.6 * s));
    p.setBrush(Qt::white);
    p.drawEllipse(QPointF(12 * s, 12 * s), 9 * s, 9 * s);
    p.setPen(Qt::NoPen);
    p.setBrush(kBlue);
    p.drawEllipse(QPointF(12 * s, 12 * s), 4.8 * s, 4.8 * s);
  });
  // A radio button not chosen: a grey ring.
  save("未选择", 20, [](QPainter& p, double s) {
    p.setPen(pen(kRing, 1.6 * s));
    p.setBrush(Qt::white);
    p.drawEllipse(QPointF(12 * s, 12 * s), 9 * s, 9 * s);
  });
  // A check box that is on: a blue rounded square with a white tick.
  save("icon_multi_selected", 20, [](QPainter& p, double s) {
    p.setPen(Qt::NoPen);
    p.setBrush(kBlue);
    p.drawRoundedRect(QRectF(3 * s, 3 * s, 18 * s, 18 * s), 3.5 * s, 3.5 * s);
    p.setPen(pen(Qt::white, 2.2 * s));
    QPainterPath tick;
    tick.moveTo(7.5 * s, 12.3 * s);
    tick.lineTo(10.7 * s, 15.5 * s);
    tick.lineTo(16.7 * s, 9 * s);
    p.setBrush(Qt::NoBrush);
    p.drawPath(tick);
  });
  // A check box that is off: a grey rounded square.
  save("icon_multi_normal", 20, [](QPainter& p, double s) {
    p.setPen(pen(kRing, 1.6 * s));
    p.setBrush(Qt::white);
    p.drawRoundedRect(QRectF(3.8 * s, 3.8 * s, 16.4 * s, 16.4 * s), 3 * s, 3 * s);
  });
  // Back: a chevron pointing left.
  save("返回", 24, [](QPainter& p, double s) {
    p.setPen(pen(kInk, 2.2 * s));
    QPainterPath c;
    c.moveTo(15 * s, 5 * s);
    c.lineTo(8 * s, 12 * s);
    c.lineTo(15 * s, 19 * s);
    p.drawPath(c);
  });
  return 0;
}
