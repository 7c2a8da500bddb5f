// Draws the application's icon (the status item's screen with cast waves, white on a blue tile)
// at the hicolor theme's sizes, into hicolor/<n>x<n>/apps/pivracast.png below the current
// folder (resources/icons/). Drawn per size rather than scaled, so small sizes stay sharp:
//   g++ -std=c++20 -fPIC draw_app_icon.cpp -o draw $(pkg-config --cflags --libs Qt6Gui)
//   QT_QPA_PLATFORM=offscreen ./draw
#include <QDir>
#include <QGuiApplication>
#include <QImage>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>

static const QColor kBlueTop(66, 133, 236);
static const QColor kBlue(50, 116, 219);

static void draw(QPainter& p, double s) {
  // a 48-unit grid
  QLinearGradient tile(0, 2 * s, 0, 46 * s);
  tile.setColorAt(0, kBlueTop);
  tile.setColorAt(1, kBlue);
  p.setPen(Qt::NoPen);
  p.setBrush(tile);
  p.drawRoundedRect(QRectF(2 * s, 2 * s, 44 * s, 44 * s), 10 * s, 10 * s);

  QPen pen(Qt::white, 3 * s);
  pen.setCapStyle(Qt::RoundCap);
  pen.setJoinStyle(Qt::RoundJoin);
  p.setPen(pen);
  p.setBrush(Qt::NoBrush);
  // the screen, open at its lower left where the waves come out
  QPainterPath screen;
  screen.moveTo(10.5 * s, 22 * s);
  screen.lineTo(10.5 * s, 13.5 * s);
  screen.quadTo(10.5 * s, 11.5 * s, 12.5 * s, 11.5 * s);
  screen.lineTo(35.5 * s, 11.5 * s);
  screen.quadTo(37.5 * s, 11.5 * s, 37.5 * s, 13.5 * s);
  screen.lineTo(37.5 * s, 30.5 * s);
  screen.quadTo(37.5 * s, 32.5 * s, 35.5 * s, 32.5 * s);
  screen.lineTo(24 * s, 32.5 * s);
  p.drawPath(screen);
  // the waves, around the screen's lower left corner
  const QPointF corner(10.5 * s, 32.5 * s);
  for (double r : {5.0, 10.0}) p.drawArc(QRectF(corner.x() - r * s, corner.y() - r * s, 2 * r * s, 2 * r * s), 0, 90 * 16);
  p.setPen(Qt::NoPen);
  p.setBrush(Qt::white);
  p.drawEllipse(corner, 1.9 * s, 1.9 * s);
  // the stand
  p.drawRoundedRect(QRectF(18 * s, 36 * s, 12 * s, 3 * s), 1.5 * s, 1.5 * s);
}

int main(int argc, char** argv) {
  QGuiApplication app(argc, argv);
  for (int n : {16, 22, 24, 32, 48, 64, 128, 256, 512}) {
    QImage img(n, n, QImage::Format_ARGB32_Premultiplied);
    img.fill(Qt::transparent);
    QPainter p(&img);
    p.setRenderHint(QPainter::Antialiasing);
    draw(p, n / 48.0);
    p.end();
    const QString dir = QStringLiteral("hicolor/%1x%1/apps").arg(n);
    QDir().mkpath(dir);
    img.save(dir + QStringLiteral("/pivracast.png"));
  }
  return 0;
}
