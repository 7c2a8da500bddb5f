#pragma once
// What the reverse screen needs of the session manager, behind an interface of its own so the
// screen does not depend on the manager's build. The session manager installs its adapter with
// setReverseSessionPort(); until then a port that drops everything (and logs) stands in.
//
// The calls may come from any queue; an implementation must not call back into the reverse
// screen from inside them (the screen holds its lock around sendControlMessage).

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

namespace pivra::reverse {

using Bytes = std::vector<uint8_t>;

class ReverseSessionPort {
 public:
  virtual ~ReverseSessionPort() = default;
  // `sendControlMessage:`: one RemoteInputMessage, written unchanged on the control channel
  // unless the receiver granted reverse casting without remote control (answer 4).
  virtual void sendControlMessage(const Bytes& message) = 0;
  // A pointer move, sent as sendControlMessage; while it waits unsent (a receiver that reads
  // nothing) the next move takes its place.
  virtual void sendControlMove(const Bytes& message) { sendControlMessage(message); }
  // `onGetBeginReverse:`: every chunk the live channel reads goes to `block`, on the live
  // channel's queue. Replaces the block registered before.
  virtual void onGetBeginReverse(std::function<void(const Bytes& chunk)> block) = 0;
  // `severChangeEndAction:`: run when the receiver or the session ends the cast. Replaces the
  // handler registered before (the casting screen's).
  virtual void severChangeEndAction(std::function<void()> block) = 0;
  // `sendEndAction`: ends the cast and keeps the session.
  virtual void sendEndAction() = 0;
};
using ReverseSessionPortPtr = std::shared_ptr<ReverseSessionPort>;

// Null restores the stand-in.
void setReverseSessionPort(ReverseSessionPortPtr port);
ReverseSessionPortPtr reverseSessionPort();

}  // namespace pivra::reverse
