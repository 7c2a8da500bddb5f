#include "views/core/controls/ListSelectModel.h"

namespace pivra::views {

bool showsCheckMark(const ListSelectEntry& entry) { return entry.selected && *entry.selected == "yes"; }

Rect listSelectFrame(const Rect& given, size_t rowCount) {
  const double n = static_cast<double>(rowCount);
  return {given.x, given.y + kListSelectRowHeight * n + 17, given.width,
          kListSelectRowHeight * n + 2 * kListSelectInset};
}

Rect listSelectRowFrame(size_t index, double listWidth) {
  return {kListSelectInset, kListSelectInset + kListSelectRowHeight * static_cast<double>(index),
          listWidth - 2 * kListSelectInset, kListSelectRowHeight};
}

Rect listSelectIconFrame() { return {12, 9.75, 24, 24}; }

Rect listSelectTitleFrame(bool hasImage) { return {hasImage ? 49.0 : 11.0, 11.5, 100, 20}; }

Rect listSelectCheckFrame(double rowWidth) { return {rowWidth - 25, 14.5, 14, 14}; }

}  // namespace pivra::views
