#pragma once
// What the settings and about panels share: the panel's width, its white look with the soft
// shadow and its place over the home window, the labels, the image buttons and the close control.
//
// Main thread only.

#include <QColor>
#include <QPointer>
#include <QPushButton>
#include <QRect>
#include <QString>
#include <QWidget>

namespace pivra::views {
class FlatButton;
class NSLabel;
}  // namespace pivra::views

namespace pivra::home {

inline constexpr int kPanelWidth = 276;
inline const QColor kPanelAccent(55, 114, 251);
inline const QColor kPanelInk(51, 51, 51);
inline const QColor kPanelGrey(153, 153, 153);

// An image that is a button (its image scaled into `size` points). `tag` as the panel's
// choices use it; the image's name is kept for tests.
class ImageButton : public QPushButton {
  Q_OBJECT
 public:
  ImageButton(const char* image, int size, QWidget* parent);
  void setImageName(const char* image);
  QString imageName() const { return image_; }
  int tag = 0;

 private:
  QString image_;
  int size_;
};

// The settings or about panel: white with the soft shadow (colour (52, 52, 52) at 0.2, 10 down,
// blur 10), kPanelWidth wide; shown pinned over the left edge of the window it follows (left,
// top and bottom edges), and kept there while that window is resized. Clicks on the panel's
// own background stay here.
class HomePanel : public QWidget {
  Q_OBJECT
 public:
  explicit HomePanel(QWidget* parent);
  ~HomePanel() override;

  // Pinned over the left edge of `parent`, on top.
  void showOver(QWidget* parent);
  bool isShown() const { return parentWidget() != nullptr && isVisible(); }

 protected:
  // Lays out what hangs from the panel's bottom edge; runs after each pin.
  virtual void layoutBottom() {}
  void paintEvent(QPaintEvent*) override;
  void mousePressEvent(QMouseEvent* e) override;
  void mouseReleaseEvent(QMouseEvent* e) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void pin();
  QPointer<QWidget> followed_;
};

// A label with a clear background; `jp`: the Japanese font where the language asks for it.
views::NSLabel* panelLabel(QWidget* parent, const QRect& frame, const QString& text, double size, const QColor& color,
                           bool jp, bool centred = false);
// The close control in the panel's top right corner.
QPushButton* panelCloseButton(QWidget* panel);
// A button with accent-blue text and border on white.
views::FlatButton* panelButton(QWidget* parent, const QRect& frame, const QString& title);
// The first look of panelButton (after a result changed its colours).
void setPanelButtonLook(views::FlatButton* b);

}  // namespace pivra::home
