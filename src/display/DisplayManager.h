#pragma once
// The registry of online displays, rebuilt after every reconfiguration. Each display gets a
// preference id (prefsId) that recognises it across restarts and reconnections.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "platform/x11/display_backend.h"

namespace pivra::display {

class Display {
 public:
  Display(uint32_t identifier, std::string name, std::optional<uint32_t> vendorNumber,
          std::optional<uint32_t> modelNumber, std::optional<uint32_t> serialNumber, bool isVirtual, bool isDummy);

  uint32_t identifier;
  std::string prefsId;
  std::string name;
  std::optional<uint32_t> vendorNumber;
  std::optional<uint32_t> modelNumber;
  std::optional<uint32_t> serialNumber;
  bool isVirtual;
  bool isDummy;
  // What stands behind it; a virtual monitor cannot be entered by the pointer or windows.
  x11::DisplayKind kind = x11::DisplayKind::physical;
};
using DisplayPtr = std::shared_ptr<Display>;

// "(" + name without white space + vendor + model + "@" + serial-or-identifier + ")".
std::string makePrefsId(uint32_t identifier, const std::string& name, std::optional<uint32_t> vendorNumber,
                        std::optional<uint32_t> modelNumber, std::optional<uint32_t> serialNumber, bool useSerial);
// Every Unicode white-space character removed from a UTF-8 text.
std::string removeWhitespace(const std::string& utf8);

class DisplayManager {
 public:
  DisplayManager() = delete;
  static std::map<int64_t, DisplayPtr>& displays();
  static int64_t displayCounter();
  static void refreshOnlineDisplays();
  static void suffixDuplicateDisplayNames();
  static DisplayPtr displayByPrefsId(const std::string& prefsId);
  static void resetForTesting();
};

}  // namespace pivra::display
