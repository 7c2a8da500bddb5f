#pragma once
// The approval-wait overlay: it dims the kept window while the receiver's moderator decides on a
// request of ours, shows a white box with a title and a cancel button, and a click anywhere on
// it (the box and the button included) cancels the wait. One overlay per process.
//
// show() and hide() may be called from any thread; their work runs on the main queue in the
// order of the calls, and the finish block runs there. setTitle() runs at once (main thread).

#include <QPointer>
#include <QString>

#include "views/BlockingEventsView.h"
#include "views/core/ApprovalWaitOverlay.h"

namespace pivra::views {

class NSLabel;
class FlatButton;

class AuthorView : public BlockingEventsView {
  Q_OBJECT
 public:
  // The one overlay (main thread), made on first use; made again if a deleted host window took
  // it along.
  static AuthorView* sharedIntance();
  // Lays the overlay over the kept window's content (its size taken now) and keeps `block`
  // in place of the previous one, which is not called.
  static void show(AuthorFinishBlock block);
  static void setTitle(const QString& text);
  // The kept block with NO, then the overlay goes.
  static void hide();
  // The click: the kept block with YES, then the overlay goes.
  void clickCancel();

  bool isShown() const { return parentWidget() != nullptr && isVisible(); }
  QWidget* bgView() const { return bgView_; }
  NSLabel* title() const { return title_; }
  FlatButton* button() const { return button_; }

 protected:
  void mousePressEvent(QMouseEvent* e) override;
  void mouseReleaseEvent(QMouseEvent* e) override;
  void resizeEvent(QResizeEvent*) override;

 private:
  AuthorView();
  void initUI();
  void layoutBox();
  void showOnMain(AuthorFinishBlock block);
  void hideOnMain();
  void removeFromHost();

  QWidget* bgView_ = nullptr;
  NSLabel* title_ = nullptr;
  FlatButton* button_ = nullptr;
  bool pressed_ = false;
};

// Installs AuthorView behind views/core/ApprovalWaitOverlay.h (main thread, at start-up).
void installQtApprovalWaitOverlay();

}  // namespace pivra::views
