#pragma once
// What a cast will show, opened before the receiver is told to play. Where the desktop asks the
// user what to share (a Wayland session's portal dialog, or its kept choice), the question is
// put here, when the desktop or window tile is chosen, and the opened share waits for the cast's
// grabber, so the first picture follows PLAY as closely as on X11, which asks nothing.
//
// Thread-safe; `done` may run on any thread.

#include <functional>
#include <memory>
#include <string>

namespace pivra::x11 {

enum class ShareSource { Desktop, Window };
enum class ShareOutcome {
  Ready,        // the share is open (or nothing needs asking); the cast may begin
  Refused,      // the user did not share (the dialog's Cancel, or the system refused)
  Unavailable,  // this desktop cannot share that source at all
};

class ScreenShare {
 public:
  virtual ~ScreenShare() = default;
  // Empty when this desktop can share the source; else the localisation key of what it lacks.
  virtual std::string unavailableReason(ShareSource source) = 0;
  // Opens the share of `source`; `done` runs once with the answer.
  virtual void open(ShareSource source, std::function<void(ShareOutcome)> done) = 0;
  // A share opened and not taken by a cast's grabber is closed (the attempt was given up).
  virtual void release() = 0;
};
using ScreenSharePtr = std::shared_ptr<ScreenShare>;

// The process's: on X11 every source is ready at once; a Wayland session installs its own.
ScreenSharePtr sharedScreenShare();
void setSharedScreenShare(ScreenSharePtr share);  // null: the X11 one again

}  // namespace pivra::x11
