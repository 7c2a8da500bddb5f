#pragma once
// The modal loading overlay: it dims the kept window, shows a white box with a turning image,
// swallows the mouse as the click blocker does, and a click on it (the box included) gives up
// the wait. Shown with a text, the box also says what the wait is for and that a click cancels.
//
// show() and hide() may be called from any thread; their work runs on the main queue in the
// order of the calls, and the finish block runs there too.

#include <QPixmap>
#include <QPointer>
#include <QRectF>
#include <QTimer>

#include "platform/dispatch/dispatch.h"
#include "views/BlockingEventsView.h"
#include "views/core/OverlayService.h"

namespace pivra::views {

class LoadingView : public BlockingEventsView {
  Q_OBJECT
 public:
  // The one overlay (main thread). Made on first use; made again if its host window took it
  // along when the window was deleted.
  static LoadingView* sharedIntance();
  // Lays the overlay over the kept window's content and keeps `block` in place of the
  // previous one (which is not called).
  static void show(LoadingFinishBlock block);
  // The same with `text` (plain, one line, elided to fit) and the cancel under the image.
  static void show(LoadingFinishBlock block, const QString& text);
  // Calls the kept block with true, then takes the overlay away.
  static void hide();
  // The click: the kept block with false, then the overlay goes.
  void clickCancel();

  // The white box and the image, in the overlay's coordinates (top-left origin).
  QRectF bgViewFrame() const;
  QRectF loadingImageFrame() const;
  // The text's and the cancel's lines in the box (empty without a text), and what they say.
  QRectF textFrame() const;
  QRectF cancelFrame() const;
  QString text() const { return text_; }
  QString cancelText() const;
  QString shownText() const;
  const QPixmap& loadingImage();
  bool isShown() const { return parentWidget() != nullptr && isVisible(); }
  bool isTurning() const;
  double rotation() const;  // radians, counter-clockwise

 protected:
  void paintEvent(QPaintEvent*) override;
  void mousePressEvent(QMouseEvent* e) override;
  void mouseReleaseEvent(QMouseEvent* e) override;
  void mouseDoubleClickEvent(QMouseEvent* e) override;

 private:
  LoadingView();
  void showOnMain(LoadingFinishBlock block, const QString& text);
  QFont textFont() const;
  void hideOnMain();
  void removeFromHost();

  QString text_;
  QPixmap image_;
  bool imageLoaded_ = false;
  bool pressed_ = false;
  dispatch::TimePoint shownAt_{};
  QTimer frameTimer_;
};

}  // namespace pivra::views
