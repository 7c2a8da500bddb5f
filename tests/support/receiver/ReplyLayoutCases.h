#pragma once
// Every layout the receiver peer lays its replies out in, with what the sender's reply parsers
// find there: tests that drive a whole session take their table from here.
#include <string>
#include <vector>

#include "support/receiver/SessionScript.h"

namespace pivra::test::receiver {

struct LayoutCase {
  ReplyLayout layout;
  bool nameFound;       // "Device:" up to a following empty line
  bool moderatorFound;  // "Public:" up to a following empty line
};

inline const std::vector<LayoutCase>& everyLayout() {
  static const std::vector<LayoutCase> cases{
      {ReplyLayout::Blocks, true, true},
      {ReplyLayout::DeviceFirst, true, true},
      {ReplyLayout::OneBlock, true, true},
      // The values are cut at CR LF markers: with LF alone none is found.
      {ReplyLayout::LfLineEnds, false, false},
      // "Device:" at the end has no empty line after it.
      {ReplyLayout::RequestStyleEnd, false, true},
      {ReplyLayout::Utf16ContentLength, true, true},
      {ReplyLayout::RequestStyleBody, true, true},
  };
  return cases;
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
