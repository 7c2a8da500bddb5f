#pragma once
// Images of the application's resources by name ("加载中", "图标"): resources/images/<name>.png,
// compiled in. A missing name gives a null pixmap (and a log line).
#include <QIcon>
#include <QPixmap>
#include <QString>

namespace pivra::views {

QPixmap imageNamed(const QString& name);

// The program's icon: the icon theme's "pivracast" where one is installed, else the same images
// compiled in (resources/icons/hicolor), at every size.
QIcon applicationIcon();

}  // namespace pivra::views
