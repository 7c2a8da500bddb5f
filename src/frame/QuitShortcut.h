#pragma once
// Ctrl+Q (and the desktop's own Quit keys) in any window of the application quits it, the way the
// application menu's Quit does elsewhere: through the one termination path, the same as a
// SIGTERM (sound devices reset, TEARDOWN sent and drained). Where the desktop has no tray and
// the windows are closed, a second start brings the window back to press it in.
//
// Main thread only.
#include <functional>

class QObject;

namespace pivra::frame {

// Installs the keys for the whole application; `quit` is what they do. Installing again
// replaces the earlier `quit`.
void installQuitShortcut(std::function<void()> quit);

}  // namespace pivra::frame
