#pragma once
// What the image-drawing programs beside this file share: one image saved as "<name>.png" in
// the current folder, and the round-capped pen they draw with.
#include <QImage>
#include <QPainter>
#include <QPen>
#include <QString>

#include <functional>

// A `w` x `h` pixel image, transparent, drawn antialiased by `draw` (given `unit`, the pixels
// of one unit of the picture's grid).
inline void save(const char* name, int w, int h, const std::function<void(QPainter&, double)>& draw, double unit) {
  QImage img(w, h, QImage::Format_ARGB32_Premultiplied);
  img.fill(Qt::transparent);
  QPainter p(&img);
  p.setRenderHint(QPainter::Antialiasing);
  draw(p, unit);
  p.end();
  img.save(QString::fromUtf8(name) + ".png");
}

inline QPen pen(QColor c, double w) {
  QPen p(c, w);
  p.setCapStyle(Qt::RoundCap);
  p.setJoinStyle(Qt::RoundJoin);
  return p;
}
