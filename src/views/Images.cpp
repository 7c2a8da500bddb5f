/*
 * Loads images and the program's icon from resources compiled into the binary, registering these
 * before the first lookup.
 */
#include "views/Images.h"

#include <QDir>
#include <QFile>

#include "platform/log/log.h"

// Resources of a static library must be registered by hand.
static void initViewsResources() { Q_INIT_RESOURCE(pivra_images); }

namespace pivra::views {

namespace {

void registerResources() {
  // The comma gives the void call a value, so the static's initialiser can run it, once.
  static const bool registered = (initViewsResources(), true);
  (void)registered;
}

}  // namespace

// An unknown name yields a null pixmap and a warning.
QPixmap imageNamed(const QString& name) {
  registerResources();
  const QString path = QStringLiteral(":/pivra/images/%1.png").arg(name);
  QPixmap pixmap;
  if (!QFile::exists(path) || !pixmap.load(path)) LOG_WARN("image {} is not among the resources", name.toStdString());
  return pixmap;
}

QIcon applicationIcon() {
  registerResources();
  QIcon compiled;
  for (const QString& file : QDir(QStringLiteral(":/pivra/icons")).entryList(QDir::Files)) compiled.addFile(QStringLiteral(":/pivra/icons/") + file);
  if (compiled.isNull()) LOG_WARN("the program's icon is not among the resources");
  // An icon from the desktop theme wins; the compiled one is the fallback.
  return QIcon::fromTheme(QStringLiteral("pivracast"), compiled);
}

}  // namespace pivra::views
