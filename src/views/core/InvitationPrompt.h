#pragma once
// The invitation overlay's behaviour without its widgets: whether it is waiting, its finish
// block and its 10-second time-out, a one-shot dispatch timer on the main queue (so tests run
// it on the manual clock). The widget (GiveAuthorView) owns one, draws what `present` hands
// it and forwards its two buttons.
//
// Main queue only. The timer's handler queues the time-out once more on the main queue before
// it acts, so an answer given between the firing and that action wins: the action then finds
// the prompt answered and only logs.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "platform/dispatch/dispatch.h"
#include "views/core/InvitationOverlay.h"

namespace pivra::views {

inline constexpr auto kInvitationTimeout = std::chrono::seconds(10);
inline constexpr const char* kInvitationTimedOutLog = "授权请求超时";
inline constexpr const char* kInvitationAgreeLog = "接受授权请求";
inline constexpr const char* kInvitationRefuseLog = "拒绝授权请求";

// The question: the receiver's name and the localised "邀请您投屏", nothing between them, then
// a colon. An unknown name is empty.
std::string invitationQuestion(const std::string& receiverName, const std::string& invitesYou);

class InvitationPrompt : public std::enable_shared_from_this<InvitationPrompt> {
 public:
  struct ViewHooks {
    std::function<void()> present;  // lay the overlay over the kept window, top-most
    std::function<void()> dismiss;  // take it away
  };
  static std::shared_ptr<InvitationPrompt> create(ViewHooks hooks, dispatch::QueuePtr mainQueue = nullptr);

  // Presents the overlay, keeps `block` (the earlier one is not called) and starts the 10 s
  // afresh.
  void show(InvitationFinishBlock block);
  // Dismisses without an answer.
  void hide();
  // The buttons: 2 and 6, each once per showing.
  void clickAgree();
  void clickCancel();
  // The time-out's action: 5 while still waiting, else only the log line.
  void authorizationTimedOut();

  bool onShow() const { return onShow_.load(); }
  bool timerPending() const { return timer_ != nullptr; }

 private:
  InvitationPrompt(ViewHooks hooks, dispatch::QueuePtr mainQueue);
  void stopTimer();
  void answer(int64_t value);

  ViewHooks hooks_;
  dispatch::QueuePtr main_;
  std::atomic<bool> onShow_{false};
  dispatch::TimerPtr timer_;
  uint64_t generation_ = 0;  // of the pending time-out; moves on each start and stop
  InvitationFinishBlock finishBlock_;
};

}  // namespace pivra::views
