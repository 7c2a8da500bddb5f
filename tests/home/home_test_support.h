#pragma once
// Input for the home window's Qt tests: clicks and typing delivered as the window system
// would deliver them to a widget.
#include <QApplication>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QString>
#include <QWidget>

namespace pivra::test {

inline void clickAt(QWidget* w, QPointF p) {
  QMouseEvent press(QEvent::MouseButtonPress, p, w->mapToGlobal(p), Qt::LeftButton, Qt::LeftButton, Qt::NoModifier);
  QMouseEvent release(QEvent::MouseButtonRelease, p, w->mapToGlobal(p), Qt::LeftButton, Qt::NoButton, Qt::NoModifier);
  QApplication::sendEvent(w, &press);
  QApplication::sendEvent(w, &release);
}

inline void click(QWidget* w) { clickAt(w, QPointF(w->width() / 2.0, w->height() / 2.0)); }

// A click at a point of `top`, delivered to the widget that lies there (as the pointer would).
inline QWidget* clickThrough(QWidget* top, QPoint p) {
  QWidget* target = top->childAt(p);
  if (!target) target = top;
  clickAt(target, QPointF(target->mapFrom(top, p)));
  return target;
}

inline void key(QWidget* w, int k, const QString& text = QString()) {
  QKeyEvent press(QEvent::KeyPress, k, Qt::NoModifier, text);
  QKeyEvent release(QEvent::KeyRelease, k, Qt::NoModifier, text);
  QApplication::sendEvent(w, &press);
  QApplication::sendEvent(w, &release);
}

inline void typeText(QWidget* w, const QString& text) {
  for (QChar c : text) key(w, 0, QString(c));
}

}  // namespace pivra::test
