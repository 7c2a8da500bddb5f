#pragma once
// Plugs the application's real services into AppDelegate's start-up and termination: the
// Japanese font, the status item's image, the permission gate and window, the sound routing
// reset and the session channel's unsent bytes.
namespace pivra::frame {

void installApplicationHooks();

}  // namespace pivra::frame
