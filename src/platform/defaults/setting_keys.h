#pragma once
// The keys of the user settings that more than one part of the program reads or writes (string
// values in the standard user defaults; what each means is said where it is kept:
// home/settings/HomeSettings.h).

namespace pivra::defaults {

inline constexpr const char* kDeviceNameKey = "deviceName";
inline constexpr const char* kNetworkModeKey = "networkMode";
inline constexpr const char* kKeepAspectRatioKey = "keepAspectRatio";
inline constexpr const char* kCastInviteModeKey = "castInviteMode";

}  // namespace pivra::defaults
