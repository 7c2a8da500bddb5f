#pragma once
// What a widget really drew for a text: the widget grabbed with the text and again with it
// cleared, and the box of the pixels that differ. Text from a peer must be drawn as the
// characters it holds: a label that read "<h1>R</h1>" as markup would draw a big "R" (taller
// than a line, far narrower than the ten characters) and might load what an <img> names.
//
// Qt only; main thread.
#include <gtest/gtest.h>

#include <QFontMetrics>
#include <QImage>
#include <QPixmap>
#include <QRect>
#include <QWidget>

#include <functional>

namespace pivra::test {

// The box around the pixels in which `a` and `b` differ (over their common size).
inline QRect differingBox(const QImage& a, const QImage& b) {
  const int w = std::min(a.width(), b.width()), h = std::min(a.height(), b.height());
  int left = w, right = -1, top = h, bottom = -1;
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      if (a.pixel(x, y) == b.pixel(x, y)) continue;
      left = std::min(left, x);
      right = std::max(right, x);
      top = std::min(top, y);
      bottom = std::max(bottom, y);
    }
  }
  return right < 0 ? QRect() : QRect(QPoint(left, top), QPoint(right, bottom));
}

// The box of what `w` draws for its text: grabbed as it is, then with `clear()` applied (and
// `restore()` after), the pixels that differ.
inline QRect textInk(QWidget* w, const std::function<void()>& clear, const std::function<void()>& restore) {
  const QImage with = w->grab().toImage();
  clear();
  const QImage without = w->grab().toImage();
  restore();
  return differingBox(with, without);
}

// `ink` is what one line of `text` in `font` covers when drawn as plain text: no taller than a
// line, and about as wide as all of its characters, markup included.
inline ::testing::AssertionResult inkIsOnePlainLine(const QRect& ink, const QString& text, const QFont& font) {
  const QFontMetrics fm(font);
  const int advance = fm.horizontalAdvance(text);
  if (ink.isNull()) return ::testing::AssertionFailure() << "nothing was drawn";
  if (ink.height() > fm.height() + 1)
    return ::testing::AssertionFailure() << "drawn " << ink.height() << " high, a line is " << fm.height();
  if (ink.width() < advance * 3 / 4 || ink.width() > advance + 4)
    return ::testing::AssertionFailure() << "drawn " << ink.width() << " wide, the characters take " << advance;
  return ::testing::AssertionSuccess();
}

// `ink` is no taller than `text` in `font` laid out as plain lines `width` wide.
inline ::testing::AssertionResult inkIsPlainLines(const QRect& ink, const QString& text, const QFont& font, int width) {
  const QFontMetrics fm(font);
  const int high = fm.boundingRect(QRect(0, 0, width, 100000), Qt::TextWordWrap, text).height();
  if (ink.isNull()) return ::testing::AssertionFailure() << "nothing was drawn";
  if (ink.height() > high + 1)
    return ::testing::AssertionFailure() << "drawn " << ink.height() << " high, the plain lines take " << high;
  return ::testing::AssertionSuccess();
}

}  // namespace pivra::test
