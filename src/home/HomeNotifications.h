#pragma once
// The notification the home window and its receiver list observe.

namespace pivra::home {

// Restart receiver discovery; posted by the session channel (on its own queue) when it gives up
// reconnecting.
inline constexpr const char* kRefreshDeviceListNotification = "refreshDeviceList";

}  // namespace pivra::home
