#pragma once
// The chooser list's rows and its geometry (views/ListSelectView.h draws it). Frames use a
// bottom-left origin, y upward, as the list is laid out; the widgets flip them with
// flipToTopLeft (views/core/ViewGeometry.h).

#include <cstddef>
#include <optional>
#include <string>

#include "views/core/ViewGeometry.h"

namespace pivra::views {

// One row: its text, optionally the name of an image of the resources shown in front of the
// text, and "selected", which shows the check mark when it is exactly "yes".
struct ListSelectEntry {
  std::string title;
  std::optional<std::string> image;
  std::optional<std::string> selected;
  bool operator==(const ListSelectEntry&) const = default;
};

inline constexpr const char* kListSelectCheckImage = "黑对勾";
inline constexpr double kListSelectRowHeight = 43;
inline constexpr double kListSelectInset = 5;
inline constexpr double kListSelectCornerRadius = 4;
inline constexpr double kListSelectFontSize = 14;

// Exactly "yes" (case and all).
bool showsCheckMark(const ListSelectEntry& entry);

// The list's frame for the caller's frame (its origin and width are used) and n rows: 43 a
// row plus 5 above and below, opening 43 n + 17 above the given origin.
Rect listSelectFrame(const Rect& given, size_t rowCount);
// Row i of n in the list's coordinates: the rows read from the top in the model's order, so
// entry 0 is the top row.
Rect listSelectRowFrame(size_t index, size_t rowCount, double listWidth);

// Inside a row (its own coordinates, bottom-left origin). The title runs from its start (49
// with an icon, 11 without) to a few points before the check mark, so it has the room the row
// gives; at least 100 wide.
Rect listSelectIconFrame();
Rect listSelectTitleFrame(bool hasImage, double rowWidth);
Rect listSelectCheckFrame(double rowWidth);
// The width a list needs so that a title `titleWidth` wide fits its row: the given width, or
// more when that is too narrow.
double listSelectWidthFor(double givenWidth, bool hasImage, double titleWidth);

}  // namespace pivra::views
