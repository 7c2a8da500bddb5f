// Draws the home window's images into the current folder (resources/images/):
//   g++ -std=c++20 -fPIC draw_home_icons.cpp -o draw $(pkg-config --cflags --libs Qt6Gui)
//   QT_QPA_PLATFORM=offscreen ./draw
#include <QGuiApplication>
#include <QPainterPath>
#include <cmath>

#include "icon_drawing.h"

static const QColor kInk(51, 51, 51);
static const QColor kBlue(55, 114, 251);
static const QColor kGrey(153, 153, 153);
static const QColor kLight(214, 220, 230);
static const QColor kPale(232, 238, 250);

int main(int argc, char** argv) {
  QGuiApplication app(argc, argv);
  // Settings: a gear, drawn for a 28-point disc at twice the size (a 48-unit grid).
  save("设置", 56, 56, [](QPainter& p, double s) {
    const QPointF c(24 * s, 24 * s);
    QPainterPath gear;
    const int teeth = 8;
    for (int i = 0; i < teeth * 2; ++i) {
      const double a0 = (i - 0.5) * M_PI / teeth, a1 = (i + 0.5) * M_PI / teeth;
      const double r = (i % 2 == 0) ? 15.5 * s : 12 * s;
      const QPointF p0 = c + QPointF(std::cos(a0) * r, std::sin(a0) * r);
      const QPointF p1 = c + QPointF(std::cos(a1) * r, std::sin(a1) * r);
      if (i == 0) gear.moveTo(p0); else gear.lineTo(p0);
      gear.lineTo(p1);
    }
    gear.closeSubpath();
    QPainterPath hole;
    hole.addEllipse(c, 5 * s, 5 * s);
    p.setPen(pen(kInk, 1.2 * s));
    p.setBrush(kInk);
    p.drawPath(gear.subtracted(hole));
  }, 56 / 48.0);
  // Refresh: a circular arrow, shown at 24 points.
  save("刷新", 48, 48, [](QPainter& p, double s) {
    p.setPen(pen(kBlue, 3.4 * s));
    p.setBrush(Qt::NoBrush);
    const QRectF r(11 * s, 11 * s, 26 * s, 26 * s);
    p.drawArc(r, 60 * 16, 280 * 16);
    // The head at the arc's start (60 degrees).
    const QPointF tip(24 * s + 13 * s * std::cos(M_PI / 3), 24 * s - 13 * s * std::sin(M_PI / 3));
    QPainterPath head;
    head.moveTo(tip + QPointF(-1 * s, -7 * s));
    head.lineTo(tip + QPointF(7 * s, 1 * s));
    head.lineTo(tip + QPointF(-3 * s, 4 * s));
    head.closeSubpath();
    p.setPen(pen(kBlue, 1.5 * s));
    p.setBrush(kBlue);
    p.drawPath(head);
  }, 1.0);
  // Close: a grey disc with a white cross, shown at 16 to 20 points.
  save("icon_close", 48, 48, [](QPainter& p, double s) {
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(200, 204, 210));
    p.drawEllipse(QRectF(6 * s, 6 * s, 36 * s, 36 * s));
    p.setPen(pen(Qt::white, 3.6 * s));
    p.drawLine(QPointF(17 * s, 17 * s), QPointF(31 * s, 31 * s));
    p.drawLine(QPointF(31 * s, 17 * s), QPointF(17 * s, 31 * s));
  }, 1.0);
  // No receiver: a receiver's screen with a magnifier, shown at 222 x 152 (drawn at twice).
  save("无设备", 444, 304, [](QPainter& p, double s) {
    // s: pixels per point
    p.setPen(Qt::NoPen);
    p.setBrush(kPale);
    p.drawEllipse(QRectF(36 * s, 120 * s, 150 * s, 22 * s));
    // The screen.
    const QRectF screen(50 * s, 22 * s, 112 * s, 74 * s);
    p.setBrush(Qt::white);
    p.setPen(pen(kLight, 3 * s));
    p.drawRoundedRect(screen, 6 * s, 6 * s);
    p.setBrush(kPale);
    p.setPen(Qt::NoPen);
    p.drawRoundedRect(screen.adjusted(8 * s, 8 * s, -8 * s, -8 * s), 3 * s, 3 * s);
    p.setPen(pen(kLight, 4 * s));
    p.drawLine(QPointF(106 * s, 96 * s), QPointF(106 * s, 112 * s));
    p.drawLine(QPointF(88 * s, 114 * s), QPointF(124 * s, 114 * s));
    // Signal waves above the screen's corner, faded.
    p.setPen(pen(QColor(196, 210, 240), 3 * s));
    p.setBrush(Qt::NoBrush);
    p.drawArc(QRectF(28 * s, 8 * s, 30 * s, 30 * s), 100 * 16, 70 * 16);
    p.drawArc(QRectF(20 * s, 0 * s, 46 * s, 46 * s), 100 * 16, 70 * 16);
    // The magnifier.
    const QPointF c(150 * s, 84 * s);
    p.setPen(pen(kBlue, 6 * s));
    p.setBrush(QColor(255, 255, 255, 220));
    p.drawEllipse(c, 20 * s, 20 * s);
    p.drawLine(c + QPointF(15 * s, 15 * s), c + QPointF(32 * s, 32 * s));
    // A question mark in the lens.
    QFont f("DejaVu Sans");
    f.setPixelSize(int(26 * s));
    f.setBold(true);
    p.setFont(f);
    p.setPen(kBlue);
    p.drawText(QRectF(c.x() - 20 * s, c.y() - 20 * s, 40 * s, 40 * s), Qt::AlignCenter, "?");
  }, 2.0);
  // A receiver in the list: a screen with casting waves in its corner, shown at 22 points.
  save("设备图标", 44, 44, [](QPainter& p, double s) {
    p.setPen(pen(kBlue, 1.6 * s));
    p.setBrush(Qt::NoBrush);
    p.drawRoundedRect(QRectF(2 * s, 3.5 * s, 18 * s, 12.5 * s), 1.8 * s, 1.8 * s);
    p.drawLine(QPointF(8 * s, 19 * s), QPointF(14 * s, 19 * s));
    p.drawLine(QPointF(11 * s, 16 * s), QPointF(11 * s, 19 * s));
    // The waves, from the screen's lower left corner.
    p.setPen(pen(kBlue, 1.4 * s));
    p.drawArc(QRectF(1 * s, 9 * s, 8 * s, 8 * s), 0, 90 * 16);
    p.drawArc(QRectF(-1.5 * s, 6.5 * s, 13 * s, 13 * s), 0, 90 * 16);
    p.setPen(Qt::NoPen);
    p.setBrush(kBlue);
    p.drawEllipse(QPointF(5 * s, 13 * s), 1.1 * s, 1.1 * s);
  }, 2.0);
  return 0;
}
