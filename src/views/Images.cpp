#include "views/Images.h"

#include <QFile>

#include "platform/log/log.h"

// Resources of a static library must be registered by hand.
static void initViewsResources() { Q_INIT_RESOURCE(pivra_images); }

namespace pivra::views {

QPixmap imageNamed(const QString& name) {
  static const bool registered = (initViewsResources(), true);
  (void)registered;
  const QString path = QStringLiteral(":/pivra/images/%1.png").arg(name);
  QPixmap pixmap;
  if (!QFile::exists(path) || !pixmap.load(path)) LOG_WARN("image {} is not among the resources", name.toStdString());
  return pixmap;
}

}  // namespace pivra::views
