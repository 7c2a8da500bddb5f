/*
 * Breaks a text into lines of a given width, stacks them, and returns the widest line's natural
 * width with the total height.
 */
#include "views/TextLines.h"

#include <algorithm>

namespace pivra::views {

QSizeF layOutLines(QTextLayout& layout, const QTextOption& option, const TextLines& lines) {
  layout.setTextOption(option);
  layout.beginLayout();
  double y = 0, width = 0;
  for (;;) {
    QTextLine line = layout.createLine();
    if (!line.isValid()) break;
    // Must come before height() is read below, or the leading would be missing from y.
    if (lines.leadingIncluded) line.setLeadingIncluded(true);
    line.setLineWidth(lines.lineWidth);
    line.setPosition(QPointF(0, y));
    y += line.height();
    width = std::max(width, line.naturalTextWidth());
    if (lines.oneLine) break;
  }
  layout.endLayout();
  return {width, y};
}

}  // namespace pivra::views
