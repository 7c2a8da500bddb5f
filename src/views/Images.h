#pragma once
// Images of the application's resources by name ("加载中", "图标"): resources/images/<name>.png,
// compiled in. A missing name gives a null pixmap (and a log line).
#include <QPixmap>
#include <QString>

namespace pivra::views {

QPixmap imageNamed(const QString& name);

}  // namespace pivra::views
