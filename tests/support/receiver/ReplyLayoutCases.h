#pragma once
// Every layout the receiver peer lays its replies out in: tests that drive a whole session take
// their table from here. The sender reads the same from each: the name, the moderator.
#include <ostream>
#include <string>
#include <vector>

#include "support/receiver/SessionScript.h"

namespace pivra::test::receiver {

inline void PrintTo(ReplyLayout layout, std::ostream* os) { *os << layoutName(layout); }

inline const std::vector<ReplyLayout>& everyLayout() {
  static const std::vector<ReplyLayout> layouts{
      ReplyLayout::Blocks,     ReplyLayout::DeviceFirst,        ReplyLayout::OneBlock,         ReplyLayout::LfLineEnds,
      ReplyLayout::RequestStyleEnd, ReplyLayout::Utf16ContentLength, ReplyLayout::RequestStyleBody,
  };
  return layouts;
}

// The layout's name as a test name ("DeviceFirst").
inline std::string layoutTestName(ReplyLayout layout) {
  std::string name;
  bool upper = true;
  for (const char c : std::string(layoutName(layout))) {
    if (c == ' ' || c == '-') {
      upper = true;
      continue;
    }
    name += upper && c >= 'a' && c <= 'z' ? char(c - 'a' + 'A') : c;
    upper = false;
  }
  return name;
}

}  // namespace pivra::test::receiver
