#pragma once
// A plain view that keeps mouse clicks (and the wheel) from reaching the views beneath it.
// Callers set its frame, its colour and its place in the view tree.
#include <QColor>
#include <QWidget>

namespace pivra::views {

class BlockingEventsView : public QWidget {
  Q_OBJECT
 public:
  explicit BlockingEventsView(QWidget* parent = nullptr);
  // The fill drawn over its whole area (transparent by default).
  void setLayerBackgroundColor(const QColor& color);
  QColor layerBackgroundColor() const { return color_; }

 protected:
  void paintEvent(QPaintEvent*) override;
  void mousePressEvent(QMouseEvent* e) override;
  void mouseReleaseEvent(QMouseEvent* e) override;
  void mouseDoubleClickEvent(QMouseEvent* e) override;
  void wheelEvent(QWheelEvent* e) override;

 private:
  QColor color_ = Qt::transparent;
};

}  // namespace pivra::views
