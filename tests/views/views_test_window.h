/*
 * Builds and shows a small window, then registers it as the one the overlays are to cover. Its
 * widgets belong to the window through Qt's parent links, so the pointer to the counting widget is
 * good only while the window lives. Only one window is registered at a time, so the samples are
 * used one after another.
 */
#pragma once
// A sample kept window for the overlay tests: 500 x 400, with a widget below the overlays that
// counts the mouse events it receives.
#include <QLabel>
#include <QMouseEvent>
#include <QPushButton>
#include <QVBoxLayout>
#include <QWidget>

#include <memory>

#include "frame/AppDelegate.h"

namespace pivra::test {

class EventCounter : public QWidget {
 public:
  using QWidget::QWidget;
  int presses = 0, releases = 0;

 protected:
  void mousePressEvent(QMouseEvent* e) override {
    ++presses;
    // Accepting keeps the event from going on to the parent window.
    e->accept();
  }
  void mouseReleaseEvent(QMouseEvent* e) override {
    ++releases;
    e->accept();
  }
};

struct SampleWindow {
  std::unique_ptr<QWidget> window = std::make_unique<QWidget>();
  EventCounter* below = nullptr;

  SampleWindow() {
    window->resize(500, 400);
    window->setWindowTitle(QStringLiteral("Pivra Cast"));
    window->setAutoFillBackground(true);
    QPalette p = window->palette();
    p.setColor(QPalette::Window, QColor(241, 243, 245));
    window->setPalette(p);
    auto* layout = new QVBoxLayout(window.get());
    auto* title = new QLabel(QStringLiteral("Receivers on this network"), window.get());
    title->setTextFormat(Qt::PlainText);
    layout->addWidget(title);
    below = new EventCounter(window.get());
    below->setAutoFillBackground(true);
    QPalette bp = below->palette();
    bp.setColor(QPalette::Window, Qt::white);
    below->setPalette(bp);
    // The stretch gives this widget all spare height, so points such as (60, 300) and the window's
    // centre fall on it.
    layout->addWidget(below, 1);
    layout->addWidget(new QPushButton(QStringLiteral("Connect"), window.get()));
    window->show();
    frame::AppDelegate::installOverlayWindow();
    frame::AppDelegate::shareAppDelegate().setShowWindow(window.get());
  }
  // The body runs before the members are destroyed, so the registration is cleared while the
  // window still exists.
  ~SampleWindow() { frame::AppDelegate::shareAppDelegate().setShowWindow(nullptr); }
};

}  // namespace pivra::test
