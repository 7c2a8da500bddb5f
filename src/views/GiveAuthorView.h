#pragma once
// The invitation overlay: it dims the kept window while the user decides on the receiver's
// invitation to cast, shows a white box with the question naming the receiver and an accept
// and a refuse button, and gives up by itself after 10 s (InvitationPrompt holds that logic and
// the time-out on the main queue's dispatch timer). Clicks on the dimmed area or the box do
// nothing. One overlay per process.
//
// The prompt and the question live outside the widget: a kept window that is deleted (the
// reverse window) takes the widget with it, and the time-out and the finish block must survive
// that. followKeptWindow() lays a waiting overlay over the new kept window.
//
// show() and hide() may be called from any thread; their work runs on the main queue in the
// order of the calls, and the finish block runs there.

#include <QPointer>
#include <QString>

#include <memory>
#include <string>

#include "views/BlockingEventsView.h"
#include "views/core/InvitationOverlay.h"
#include "views/core/InvitationPrompt.h"

namespace pivra::views {

class NSLabel;
class FlatButton;

class GiveAuthorView : public BlockingEventsView {
  Q_OBJECT
 public:
  // The one overlay (main thread), made on first use; made again if a deleted host window took
  // it along.
  static GiveAuthorView* sharedIntance();
  // Lays the overlay over the kept window's content (its size taken now) with the question for
  // `receiverName`, keeps `block` in place of the previous one (not called) and starts the 10 s.
  static void show(const std::string& receiverName, InvitationFinishBlock block);
  // The overlay and its time-out go; no answer.
  static void hide();
  // While an invitation waits and the kept window has changed (or took the overlay with it),
  // the overlay moves over the kept window; its time-out goes on (main thread).
  static void followKeptWindow();
  // The overlay's logic, shared by every widget made for it.
  static const std::shared_ptr<InvitationPrompt>& sharedPrompt();
  // The buttons (main thread).
  void clickAgree();
  void clickCancel();

  bool isShown() const { return parentWidget() != nullptr && isVisible(); }
  const std::shared_ptr<InvitationPrompt>& prompt() const { return sharedPrompt(); }
  QWidget* bgView() const { return bgView_; }
  NSLabel* title() const { return title_; }
  FlatButton* agreeBtn() const { return agreeBtn_; }
  FlatButton* refuseBtn() const { return refuseBtn_; }

 protected:
  void resizeEvent(QResizeEvent*) override;

 private:
  GiveAuthorView();
  void initUI();
  void layoutBox();
  void present();
  void removeFromHost();

  QWidget* bgView_ = nullptr;
  NSLabel* title_ = nullptr;
  FlatButton* agreeBtn_ = nullptr;
  FlatButton* refuseBtn_ = nullptr;
};

// Installs GiveAuthorView behind views/core/InvitationOverlay.h (main thread, at start-up).
void installQtInvitationOverlay();

}  // namespace pivra::views
