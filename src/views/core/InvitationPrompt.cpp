#include "views/core/InvitationPrompt.h"

#include "platform/log/log.h"

namespace pivra::views {

std::string invitationQuestion(const std::string& receiverName, const std::string& invitesYou) {
  return receiverName + invitesYou + ":";
}

std::shared_ptr<InvitationPrompt> InvitationPrompt::create(ViewHooks hooks, dispatch::QueuePtr mainQueue) {
  if (!mainQueue) mainQueue = dispatch::mainQueue();
  return std::shared_ptr<InvitationPrompt>(new InvitationPrompt(std::move(hooks), std::move(mainQueue)));
}

InvitationPrompt::InvitationPrompt(ViewHooks hooks, dispatch::QueuePtr mainQueue)
    : hooks_(std::move(hooks)), main_(std::move(mainQueue)) {}

void InvitationPrompt::show(InvitationFinishBlock block) {
  if (hooks_.present) hooks_.present();
  onShow_.store(true);
  finishBlock_ = std::move(block);
  stopTimer();
  timer_ = dispatch::createTimer(main_);
  const uint64_t generation = ++generation_;
  std::weak_ptr<InvitationPrompt> weak = weak_from_this();
  dispatch::QueuePtr main = main_;
  timer_->setEventHandler([weak, main, generation] {
    main->async([weak, generation] {
      auto self = weak.lock();
      if (!self) return;
      // A time-out of an earlier showing that fired before it was stopped only logs.
      if (generation != self->generation_) {
        LOG_INFO(kInvitationTimedOutLog);
        return;
      }
      self->authorizationTimedOut();
    });
  });
  timer_->setTimer(kInvitationTimeout, dispatch::Duration::zero());
  timer_->resume();
}

void InvitationPrompt::stopTimer() {
  ++generation_;
  if (!timer_) return;
  timer_->cancel();
  timer_ = nullptr;
}

void InvitationPrompt::hide() {
  stopTimer();
  onShow_.store(false);
  if (hooks_.dismiss) hooks_.dismiss();
}

void InvitationPrompt::authorizationTimedOut() {
  LOG_INFO(kInvitationTimedOutLog);
  // Answered or hidden since the timer fired: nothing more.
  if (!onShow_.load()) return;
  stopTimer();
  answer(InvitationAnswerTimedOut);
}

void InvitationPrompt::clickAgree() {
  LOG_INFO(kInvitationAgreeLog);
  stopTimer();
  answer(InvitationAnswerAccepted);
}

void InvitationPrompt::clickCancel() {
  LOG_INFO(kInvitationRefuseLog);
  stopTimer();
  answer(InvitationAnswerRefused);
}

void InvitationPrompt::answer(int64_t value) {
  // A second click queued behind the first finds the overlay gone: one answer per showing.
  if (!onShow_.exchange(false)) return;
  // Gone before the block runs, so a block that asks again is not taken down with this one.
  if (hooks_.dismiss) hooks_.dismiss();
  InvitationFinishBlock block = finishBlock_;
  if (block) block(value);
}

}  // namespace pivra::views
