#pragma once
// LocalizedString for Qt screens: the same lookup, as a QString.
#include <QString>

#include <string_view>

#include "views/core/LocalizedString.h"

namespace pivra::views {

inline QString LocalizedQString(std::string_view key) { return QString::fromStdString(LocalizedString(key)); }

}  // namespace pivra::views
