#pragma once
// Bringing one of the application's windows to the front, as a user expects of "show me that
// window": back from the task bar when it was minimised, shown again when it was closed or
// ordered out, raised, and given the focus. Every place that orders a window front goes
// through here, so none of them leaves a minimised window where nobody sees it.
//
// Main thread only.
#include "platform/app/app.h"

#include <cstdint>

class QWidget;

namespace pivra::views {

// `window` may be any widget: its top-level window is meant. `launch`: the tokens a second
// start handed over (the focus is then the user's request from that start).
void makeKeyAndOrderFront(QWidget* window, const app::ReopenRequest& launch = {});
// How many times the program has brought a window to the front so far: a window shown while
// this stayed the same was shown by someone else (the window manager, the desktop).
uint64_t windowFrontCount();

}  // namespace pivra::views
