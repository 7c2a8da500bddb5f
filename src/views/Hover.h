#pragma once
// The application's one tooltip: a white rounded box with one grey line of text, placed 10
// below the view it explains and centred under it. Main thread only.
#include <QPointer>
#include <QWidget>

namespace pivra::views {

class NSLabel;

class Hover : public QWidget {
  Q_OBJECT
 public:
  static Hover* sharedManager();
  // Shows `title` in the tooltip, added to `view`, placed under `relevaView` (which lies in
  // view's tree). A second call moves the one tooltip to the new place.
  static void showHoverWithTitle(const QString& title, QWidget* view, QWidget* relevaView);
  // Empties the text and takes the tooltip away.
  static void hide();

  NSLabel* title();

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;
  void paintEvent(QPaintEvent*) override;

 private:
  Hover();
  void place();
  void unwatch();

  NSLabel* title_ = nullptr;
  QPointer<QWidget> relevaView_;
};

}  // namespace pivra::views
