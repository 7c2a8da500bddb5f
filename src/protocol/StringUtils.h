#pragma once
// Small text helpers: a fresh request identifier and the checks the home window runs on what
// the user types.

#include <string>
#include <string_view>

namespace pivra {

class StringUtils {
 public:
  // A new random UUID in its 36-character form, lower case.
  static std::string uuidString();
  // Whole text is a dotted IPv4 address: four parts of one to three ASCII digits, each 0-255
  // (leading zeros allowed). Nothing else is accepted, not even surrounding white space.
  static bool verifyIPAddress(std::string_view text);
  // Whole text is one or more ASCII digits and points.
  static bool isDigitalAndPoint(std::string_view text);
};

}  // namespace pivra
