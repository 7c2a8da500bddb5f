/*
 * Keeps the panel's choices as "1" or "0" strings and shapes the device name while it is typed,
 * when it is committed and when it is first shown. Commit and first display both pass through
 * TCPSocketRequest::nameAsSent(), so they follow the same cut as the name that is sent.
 */
#include "home/settings/HomeSettings.h"

#include <algorithm>

#include "Socket/RTSPSocketServeManager/TCPSocketRequest.h"
#include "platform/defaults/defaults.h"
#include "platform/text/text.h"

namespace pivra::home::settings {

void HomeSettingsStore::storeFirstBuildDefaults() {
  for (const char* key : {kNetworkModeKey, kCastInviteModeKey, kKeepAspectRatioKey}) {
    // Only an absent key is filled, so a "0" the user chose survives later builds of the panel.
    if (!d_.stringForKey(key)) store(key, "1");
  }
}

std::optional<std::string> HomeSettingsStore::deviceName() const { return d_.stringForKey(kDeviceNameKey); }
void HomeSettingsStore::setDeviceName(const std::string& name) { store(kDeviceNameKey, name); }

bool HomeSettingsStore::standardNetwork() const { return isOne(kNetworkModeKey); }
void HomeSettingsStore::setStandardNetwork(bool standard) { store(kNetworkModeKey, standard ? "1" : "0"); }
bool HomeSettingsStore::keepAspectRatio() const { return isOne(kKeepAspectRatioKey); }
void HomeSettingsStore::setKeepAspectRatio(bool keep) { store(kKeepAspectRatioKey, keep ? "1" : "0"); }
bool HomeSettingsStore::autoAcceptInvitations() const { return isOne(kCastInviteModeKey); }
void HomeSettingsStore::setAutoAcceptInvitations(bool autoAccept) { store(kCastInviteModeKey, autoAccept ? "1" : "0"); }

// An absent key and any text other than "1" both read as false.
bool HomeSettingsStore::isOne(const char* key) const { return d_.stringForKey(key) == std::optional<std::string>("1"); }

void HomeSettingsStore::store(const char* key, const std::string& value) {
  d_.setString(key, value);
  d_.synchronize();
}

TypedName nameAfterTyping(std::string_view text, std::optional<size_t> caret) {
  if (text == " ") return {};
  if (!text.empty() && text.front() == ' ') return {std::string(text.substr(1)), true};
  if (text::utf16Length(text) > kDeviceNameUnits) {
    std::string kept = text::utf16Prefix(text, kDeviceNameUnits);
    std::optional<size_t> at;
    // The kept text can be under 20 units: 19 letters and a surrogate pair make 21, 19 are kept,
    // and a caret at 21 moves to 19.
    if (caret) at = std::min(*caret, text::utf16Length(kept));
    return {std::move(kept), false, at};
  }
  return {std::string(text), false};
}

std::string committedName(std::string_view text) {
  // Blanks go after the cut, since the cut can leave one at the end.
  std::string name = TCPSocketRequest::nameAsSent(text);
  while (!name.empty() && name.back() == ' ') name.pop_back();
  return name;
}

std::string shownName(const std::optional<std::string>& stored, std::string_view computerName) {
  // A stored empty name counts as present and does not fall back to the computer's name.
  return TCPSocketRequest::nameAsSent(stored ? std::string_view(*stored) : computerName);
}

}  // namespace pivra::home::settings
