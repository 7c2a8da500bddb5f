// Draws the casting screen's control images into the current folder (resources/images/):
//   g++ -std=c++20 -fPIC draw_cast_icons.cpp -o draw $(pkg-config --cflags --libs Qt6Gui)
//   QT_QPA_PLATFORM=offscreen ./draw
#include <QGuiApplication>
#include <QImage>
#include <QPainter>
#include <QPainterPath>
#include <functional>
#include <cmath>

// Each colour tells a state: kInk draws the plain controls, kBlue the way back out of full screen,
// the resume triangle and the second monitor, kGrey the disabled full-screen corners, kRed the
// mute cross and the end-of-cast sign.
static const QColor kInk(51, 51, 51);
static const QColor kBlue(55, 114, 251);
static const QColor kGrey(190, 194, 200);
static const QColor kRed(235, 72, 72);

// The drawing gets the scale size / 48, so all coordinates below are on a 48 by 48 grid with y
// growing downwards. At 96 pixels the scale is 2, and the grid's middle, 24 * s, lands on pixel
// 48.
static void save(const char* name, int size, const std::function<void(QPainter&, double)>& draw) {
  QImage img(size, size, QImage::Format_ARGB32_Premultiplied);
  // A new QImage has uninitialised pixels, so without this fill the parts left undrawn would show
  // garbage.
  img.fill(Qt::transparent);
  QPainter p(&img);
  p.setRenderHint(QPainter::Antialiasing);
  draw(p, size / 48.0);
  p.end();
  img.save(QString::fromUtf8(name) + ".png");
}

// The width comes in already scaled. Round caps reach half of it past a line's ends, which a
// drawing near the image's edge has to leave room for.
static QPen pen(QColor c, double w) { QPen p(c, w); p.setCapStyle(Qt::RoundCap); p.setJoinStyle(Qt::RoundJoin); return p; }

// The shape ends at x = 24, leaving the right half free for the sound waves or the mute cross.
static void speaker(QPainter& p, double s, QColor c) {
  QPainterPath path;
  path.moveTo(8 * s, 19 * s); path.lineTo(15 * s, 19 * s); path.lineTo(24 * s, 11 * s);
  path.lineTo(24 * s, 37 * s); path.lineTo(15 * s, 29 * s); path.lineTo(8 * s, 29 * s); path.closeSubpath();
  p.setPen(pen(c, 2.5 * s)); p.setBrush(c); p.drawPath(path);
}

// Outward, the tips sit at 10 and 38 and the arms run towards each other along the frame's edges.
// Otherwise the tips sit near the middle and the arms point away from it.
static void corners(QPainter& p, double s, QColor c, bool outward) {
  p.setPen(pen(c, 3.2 * s)); p.setBrush(Qt::NoBrush);
  const double a = 10 * s, b = 38 * s, l = 9 * s;
  auto corner = [&](double x, double y, double dx, double dy) {
    // an L whose tip is at (x, y), arms towards dx, dy
    p.drawLine(QPointF(x, y), QPointF(x + dx * l, y));
    p.drawLine(QPointF(x, y), QPointF(x, y + dy * l));
  };
  if (outward) {
    corner(a, a, 1, 1); corner(b, a, -1, 1); corner(a, b, 1, -1); corner(b, b, -1, -1);
  } else {
    // With arms of 9 units, 19 - 9 = 10 and 29 + 9 = 38, so both variants fill the same square and
    // the image doesn't jump when one replaces the other.
    const double i = 19 * s, o = 29 * s;
    corner(i, i, -1, -1); corner(o, i, 1, -1); corner(i, o, -1, 1); corner(o, o, 1, 1);
  }
}

// The rectangle is already scaled; s sizes only the pen, the corners and the stand. The stand's
// foot lies 4 units below r, so r must end well above the image's bottom edge.
static void monitor(QPainter& p, double s, QRectF r, QColor c) {
  p.setPen(pen(c, 2.4 * s)); p.setBrush(Qt::NoBrush);
  p.drawRoundedRect(r, 2 * s, 2 * s);
  const double cx = r.center().x();
  p.drawLine(QPointF(cx, r.bottom()), QPointF(cx, r.bottom() + 4 * s));
  p.drawLine(QPointF(cx - 5 * s, r.bottom() + 4 * s), QPointF(cx + 5 * s, r.bottom() + 4 * s));
}

int main(int argc, char** argv) {
  QGuiApplication app(argc, argv);
  const int N = 96;  // drawn at twice the shown size
  save("声音", N, [](QPainter& p, double s) {
    speaker(p, s, kInk);
    p.setPen(pen(kInk, 2.6 * s)); p.setBrush(Qt::NoBrush);
    // Qt counts arc angles in sixteenths of a degree, counter-clockwise from three o'clock: from
    // -60 over 120 degrees gives a wave open to the left and centred on y = 24.
    p.drawArc(QRectF(20 * s, 16 * s, 12 * s, 16 * s), -60 * 16, 120 * 16);
    p.drawArc(QRectF(20 * s, 10 * s, 20 * s, 28 * s), -60 * 16, 120 * 16);
  });
  save("静音", N, [](QPainter& p, double s) {
    speaker(p, s, kInk);
    p.setPen(pen(kRed, 3 * s));
    p.drawLine(QPointF(30 * s, 18 * s), QPointF(40 * s, 30 * s));
    p.drawLine(QPointF(40 * s, 18 * s), QPointF(30 * s, 30 * s));
  });
  save("展开全屏", N, [](QPainter& p, double s) { corners(p, s, kInk, true); });
  save("收起全屏", N, [](QPainter& p, double s) { corners(p, s, kBlue, false); });
  save("禁用全屏", N, [](QPainter& p, double s) { corners(p, s, kGrey, true); });
  save("播放中", N, [](QPainter& p, double s) {  // casting: the control pauses
    p.setPen(Qt::NoPen); p.setBrush(kInk);
    p.drawRoundedRect(QRectF(15 * s, 12 * s, 6 * s, 24 * s), 2 * s, 2 * s);
    p.drawRoundedRect(QRectF(27 * s, 12 * s, 6 * s, 24 * s), 2 * s, 2 * s);
  });
  save("暂停中", N, [](QPainter& p, double s) {  // paused: the control resumes
    // The triangle spans x from 17 to 37, right of centre, because its centroid, (17 + 37 + 17) /
    // 3, is then about 23.7 and it looks centred.
    QPainterPath t; t.moveTo(17 * s, 11 * s); t.lineTo(37 * s, 24 * s); t.lineTo(17 * s, 37 * s); t.closeSubpath();
    p.setPen(pen(kBlue, 2 * s)); p.setBrush(kBlue); p.drawPath(t);
  });
  save("结束投屏", N, [](QPainter& p, double s) {
    p.setPen(pen(kRed, 3.2 * s)); p.setBrush(Qt::NoBrush);
    // From 120 degrees over 300 the arc ends at 420, which is 60, leaving a 60 degree gap at the
    // top for the vertical line.
    p.drawArc(QRectF(11 * s, 12 * s, 26 * s, 26 * s), 120 * 16, 300 * 16);
    p.drawLine(QPointF(24 * s, 9 * s), QPointF(24 * s, 23 * s));
  });
  save("显示器", N, [](QPainter& p, double s) { monitor(p, s, QRectF(8 * s, 10 * s, 32 * s, 22 * s), kInk); });
  save("扩展屏小图标", N, [](QPainter& p, double s) {
    monitor(p, s, QRectF(4 * s, 12 * s, 22 * s, 16 * s), kInk);
    monitor(p, s, QRectF(24 * s, 16 * s, 20 * s, 14 * s), kBlue);
  });
  save("应用图标", N, [](QPainter& p, double s) {
    p.setPen(pen(kInk, 2.4 * s)); p.setBrush(Qt::NoBrush);
    p.drawRoundedRect(QRectF(8 * s, 10 * s, 32 * s, 28 * s), 3 * s, 3 * s);
    p.drawLine(QPointF(8 * s, 17 * s), QPointF(40 * s, 17 * s));
    p.setPen(Qt::NoPen); p.setBrush(kInk);
    // The dots sit at x = 12, 16 and 20, about midway between the frame's top at 10 and the bar's
    // line at 17.
    for (int i = 0; i < 3; ++i) p.drawEllipse(QPointF((12 + 4 * i) * s, 13.5 * s), 1.2 * s, 1.2 * s);
  });
  save("上展开", N, [](QPainter& p, double s) {
    // As y grows downwards, the middle point at 19 lies above the ends at 29 and the chevron
    // points up.
    p.setPen(pen(kInk, 3 * s)); p.drawPolyline(QPolygonF({QPointF(14 * s, 29 * s), QPointF(24 * s, 19 * s), QPointF(34 * s, 29 * s)}));
  });
  save("下展开", N, [](QPainter& p, double s) {
    p.setPen(pen(kInk, 3 * s)); p.drawPolyline(QPolygonF({QPointF(14 * s, 19 * s), QPointF(24 * s, 29 * s), QPointF(34 * s, 19 * s)}));
  });
  return 0;
}
