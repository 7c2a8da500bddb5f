#pragma once
// What non-UI code (the connected screen's controller) drives of the invitation overlay, which
// asks the user whether to accept the receiver's invitation to cast and gives up by itself after
// 10 s. The Qt side installs GiveAuthorView behind it at start-up; until then (and in tests
// without UI) a default one only logs and never answers.
//
// show() and hide() may be called from any thread; the implementation does its work on the main
// queue in the order of the calls and runs the finish block there.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace pivra::views {

// The overlay's answer; 5 and 6 are the moderator answers of the same meaning, acceptance is 2.
enum InvitationAnswer : int64_t {
  InvitationAnswerAccepted = 2,
  InvitationAnswerTimedOut = 5,
  InvitationAnswerRefused = 6,
};
using InvitationFinishBlock = std::function<void(int64_t answer)>;

class InvitationOverlay {
 public:
  virtual ~InvitationOverlay() = default;
  // Covers the kept window with the question naming `receiverName` (plain text, may be empty)
  // and (re)starts the 10 s; `block` replaces the stored one without calling it.
  virtual void show(const std::string& receiverName, InvitationFinishBlock block) = 0;
  // The overlay and its time-out go; no answer is given.
  virtual void hide() = 0;
};

// The implementation in force: the installed one, else the logging no-op. Never null.
std::shared_ptr<InvitationOverlay> invitationOverlay();
// Installs `overlay` for the whole process; null restores the logging no-op.
void setInvitationOverlay(std::shared_ptr<InvitationOverlay> overlay);

}  // namespace pivra::views
