#pragma once
// Plain text laid out in lines with Qt's text layout, as the label and the toasts draw it.
#include <QSizeF>
#include <QTextLayout>
#include <QTextOption>

namespace pivra::views {

struct TextLines {
  double lineWidth = 0;
  bool leadingIncluded = false;  // a line's height counts its leading
  bool oneLine = false;          // only the first line is laid out
};

// Lays `layout` out with `option`, lines placed top-down from y 0; answers the size they take.
QSizeF layOutLines(QTextLayout& layout, const QTextOption& option, const TextLines& lines);

}  // namespace pivra::views
