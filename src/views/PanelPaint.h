#pragma once
// The look the pop-up panels share (the choosers, the window list and its rows, the hover hint).
#include <QColor>
#include <QWidget>

namespace pivra::views {

// Fills all of `w` with `color` in a rectangle with corners of `radius`. For its paint event (or
// a paint filter on it).
void paintRoundedFill(QWidget* w, double radius, const QColor& color);
// The soft drop shadow below a pop-up panel.
void addPanelShadow(QWidget* w);

}  // namespace pivra::views
