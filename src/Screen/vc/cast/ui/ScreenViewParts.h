#pragma once
// What the connected and the casting screen's views are made of: Qt's labels, buttons and
// widgets, the chooser list, and the views they hold by pointer only.

#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QWidget>

#include <functional>
#include <memory>

#include "views/ListSelectView.h"

namespace pivra::views {
class NSLabel;
class BlockingEventsView;
}  // namespace pivra::views
