#pragma once
// Short text toasts over the kept window: a dark rounded box with white text in the middle of
// the window, hidden when its text has been read (toastHideDelay: 2 s to 6 s by its length). A toast shown while one is up reuses that one and
// only changes its text; the toast ends when its earliest pending hide comes due, so two
// toasts 1 s apart end together 2 s after the first.
//
// Callable from any thread: off the main thread the work is posted to the main queue. The
// hides run on the dispatch clock.

#include <QPointer>
#include <QString>
#include <QWidget>

namespace pivra::views {

class ToastHUD : public QWidget {
  Q_OBJECT
 public:
  static void showErrorMessage(const QString& message);
  static void showInfoMessage(const QString& message);
  // Both of the above; the icon name is passed along and not shown.
  static void showCustomIconInWindow(const QString& iconName, const QString& message);
  static void showCustomIcon(const QString& iconName, const QString& message, bool isWindow);

  // The toast on `host`, if one is up.
  static ToastHUD* toastOn(QWidget* host);
  QString labelText() const { return text_; }
  // The dark box, in the toast's coordinates.
  QRectF bezelRect() const;

 protected:
  void paintEvent(QPaintEvent*) override;

 private:
  explicit ToastHUD(QWidget* host);
  void setLabelText(const QString& text);
  void layoutInHost();
  void hideAnimated();
  static void showOnMain(const QString& message);

  QString text_;
};

}  // namespace pivra::views
