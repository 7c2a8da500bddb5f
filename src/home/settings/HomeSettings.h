#pragma once
// The user's settings as the settings panel keeps them, and the rules of the device name.
//
// Keys (standard user defaults, string values, each write synchronised at once):
//   "deviceName"       the name receivers see; while absent the computer's name is used
//   "networkMode"      "1" standard network, "0" weak network (read by the encoder
//                      configuration and the casting screen)
//   "keepAspectRatio"  "1" the receiver keeps the picture's aspect ratio, "0" it does not (sent
//                      in the state packet's byte 11, 1 = keep, at each session's start and at
//                      each click)
//   "castInviteMode"   "1" the receiver's invitations are accepted without asking, "0" the user
//                      is asked (read by the connected screen)
//
// Names are counted in UTF-16 code units, as receivers count them.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "platform/defaults/setting_keys.h"

namespace pivra::defaults {
class Defaults;
}

namespace pivra::home::settings {

using defaults::kCastInviteModeKey;
using defaults::kDeviceNameKey;
using defaults::kKeepAspectRatioKey;
using defaults::kNetworkModeKey;
inline constexpr size_t kDeviceNameUnits = 20;

class HomeSettingsStore {
 public:
  explicit HomeSettingsStore(defaults::Defaults& defaults) : d_(defaults) {}

  // The first build of the panel: "networkMode", "castInviteMode", "keepAspectRatio", in this
  // order, each stored as "1" when absent (and synchronised after each store).
  void storeFirstBuildDefaults();

  std::optional<std::string> deviceName() const;
  void setDeviceName(const std::string& name);
  // True when the stored value is "1".
  bool standardNetwork() const;
  void setStandardNetwork(bool standard);
  bool keepAspectRatio() const;
  void setKeepAspectRatio(bool keep);
  bool autoAcceptInvitations() const;
  void setAutoAcceptInvitations(bool autoAccept);

 private:
  bool isOne(const char* key) const;
  void store(const char* key, const std::string& value);
  defaults::Defaults& d_;
};

// ---- the device name --------------------------------------------------------------------------

// What the field holds after a change of its text, by the first rule that fits: a single blank
// empties it; a text that begins with a blank loses that one blank (and the caret goes to the
// start); a text longer than 20 units keeps its first 20 (never half a surrogate pair). Given
// where the edit left the caret (UTF-16 units), the cut keeps the caret there (within the
// kept text) instead of moving it to the end.
struct TypedName {
  std::string text;
  bool caretToStart = false;
  std::optional<size_t> caret = std::nullopt;  // where the caret goes after a cut; none without a given caret
  bool operator==(const TypedName&) const = default;
};
TypedName nameAfterTyping(std::string_view text, std::optional<size_t> caret = std::nullopt);

// The name a commit stores and the next OPTIONS carries: control characters removed, at most 20
// units (never half a pair), trailing blanks (U+0020) removed. The OPTIONS builder applies the
// same cut, so what is stored is what is sent.
std::string committedName(std::string_view text);

// The name the panel shows when it is built: the stored name when the key is present (the empty
// name included), else the computer's name; either as OPTIONS would send it.
std::string shownName(const std::optional<std::string>& stored, std::string_view computerName);


}  // namespace pivra::home::settings
