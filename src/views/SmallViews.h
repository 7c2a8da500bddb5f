#pragma once
// Small views of the home window and the title bar.
#include <QColor>
#include <QPixmap>
#include <QPushButton>
#include <QWidget>

namespace pivra::views {

// The title bar's logo: the image "图标" centred at 47.5 x 11.5.
class TeskTitleBarView : public QWidget {
  Q_OBJECT
 public:
  explicit TeskTitleBarView(QWidget* parent = nullptr);
  const QPixmap& image();
  QRectF imageRect() const;

 protected:
  void paintEvent(QPaintEvent*) override;

 private:
  QPixmap image_;
  bool imageLoaded_ = false;
};

// A white panel with a soft drop shadow below it; the base of the home window's tips panel.
class HomeLeftBaseView : public QWidget {
  Q_OBJECT
 public:
  explicit HomeLeftBaseView(QWidget* parent = nullptr);
};

// A rounded rectangle filled with one colour. By default clicks go through it (progress tracks
// and bars); a box that holds controls passes them on to its parent or keeps them.
class FilledView : public QWidget {
  Q_OBJECT
 public:
  enum class Clicks {
    PassThrough,  // the view and its children are not there for the mouse
    ToParent,     // a click on the box itself goes on to its parent
    Swallow,      // a click on the box itself goes nowhere
  };
  FilledView(const QColor& color, double radius, QWidget* parent, Clicks clicks = Clicks::PassThrough);
  QColor color() const { return color_; }

 protected:
  void paintEvent(QPaintEvent*) override;
  void mousePressEvent(QMouseEvent* e) override;
  void mouseReleaseEvent(QMouseEvent* e) override;

 private:
  QColor color_;
  double radius_;
  Clicks clicks_;
};

// A choice's words click as its box does: a left click on `words` (press and release on them)
// clicks `button`, and the pointer over them is the button's. Nothing else of the words changes.
void clickWithButton(QWidget* words, QAbstractButton* button);

// The black cross ("closeBtn") in the top right corner of a card or panel `width` points wide.
QPushButton* cornerCloseButton(QWidget* parent, int width);

// An empty view.
class ErrorView : public QWidget {
  Q_OBJECT
 public:
  using QWidget::QWidget;
};

}  // namespace pivra::views
