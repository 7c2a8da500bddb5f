/*
 * Works out where a chooser list, its rows and the parts of a row go, and whether a row gets a
 * check mark. Nothing is stored, so callers can ask in any order. The title's frame and the list's
 * needed width use the same margins and must change together.
 */
#include "views/core/controls/ListSelectModel.h"

#include <algorithm>
#include <cmath>

namespace pivra::views {

namespace {

constexpr double kTitleHeight = 20;
constexpr double kMinimumTitleWidth = 100;
// The check mark starts this far left of the row's right edge; the title ends a gap before it.
constexpr double kCheckRight = 25;
constexpr double kTitleCheckGap = 6;

double titleStart(bool hasImage) { return hasImage ? 49.0 : 11.0; }

}  // namespace

bool showsCheckMark(const ListSelectEntry& entry) { return entry.selected && *entry.selected == "yes"; }

Rect listSelectFrame(const Rect& given, size_t rowCount) {
  const double n = static_cast<double>(rowCount);
  return {given.x, given.y + kListSelectRowHeight * n + 17, given.width,
          kListSelectRowHeight * n + 2 * kListSelectInset};
}

Rect listSelectRowFrame(size_t index, size_t rowCount, double listWidth) {
  // Rows are placed from the bottom: entry 0 of 3 has 2 below it, so y = 5 + 43 * 2 = 91. The test
  // also stops the unsigned subtraction from wrapping; an index out of range gets the bottom row.
  const size_t fromBottom = index < rowCount ? rowCount - 1 - index : 0;
  return {kListSelectInset, kListSelectInset + kListSelectRowHeight * static_cast<double>(fromBottom),
          listWidth - 2 * kListSelectInset, kListSelectRowHeight};
}

Rect listSelectIconFrame() { return {12, 9.75, 24, 24}; }

Rect listSelectTitleFrame(bool hasImage, double rowWidth) {
  const double x = titleStart(hasImage);
  return {x, 11.5, std::max(kMinimumTitleWidth, rowWidth - kCheckRight - kTitleCheckGap - x), kTitleHeight};
}

Rect listSelectCheckFrame(double rowWidth) { return {rowWidth - kCheckRight, 14.5, 14, 14}; }

double listSelectWidthFor(double givenWidth, bool hasImage, double titleWidth) {
  // With an icon, a title 100.2 wide gives 49 + 101 + 6 + 25 = 181, plus 10 of insets: 191.
  const double row = titleStart(hasImage) + std::ceil(titleWidth) + kTitleCheckGap + kCheckRight;
  return std::max(givenWidth, row + 2 * kListSelectInset);
}

}  // namespace pivra::views
