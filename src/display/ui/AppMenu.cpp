/*
 * Draws the engine's tray icon in code and ties it to a menu this object owns, emptied on each
 * install.
 */
#include "display/ui/AppMenu.h"

#include <QPainter>
#include <QPixmap>

namespace pivra::display {

AppMenu::AppMenu()
    : appMenu_(std::make_unique<QMenu>()), newMenu_(std::make_unique<QMenu>()), settingsMenu_(std::make_unique<QMenu>()) {}

AppMenu::~AppMenu() = default;

QIcon AppMenu::statusImage() {
  QPixmap pix(44, 44);
  pix.fill(Qt::transparent);
  QPainter p(&pix);
  p.setRenderHint(QPainter::Antialiasing);
  QPen pen(Qt::black, 3);
  p.setPen(pen);
  p.drawRoundedRect(QRectF(3, 8, 24, 17), 2, 2);
  // Overlaps the first outline; its right edge at 41 plus half the pen, 42.5, stays inside the 44
  // pixels.
  p.drawRoundedRect(QRectF(17, 16, 24, 17), 2, 2);
  p.drawLine(QPointF(24, 38), QPointF(34, 38));
  // Painting must finish before the pixmap is copied into the icon.
  p.end();
  QIcon icon(pix);
  icon.setIsMask(true);
  return icon;
}

void AppMenu::installStatusItem(bool visible) {
  statusBarItem_ = std::make_unique<QSystemTrayIcon>();
  statusBarItem_->setIcon(statusImage());
  // The tray icon does not take ownership of the menu.
  statusBarItem_->setContextMenu(appMenu_.get());
  statusBarItem_->setVisible(visible);
  removeAllMenuItems(newMenu_.get());
  removeAllMenuItems(settingsMenu_.get());
  removeAllMenuItems(appMenu_.get());
}

void AppMenu::removeAllMenuItems(QMenu* menu) {
  if (!menu) return;
  const auto items = menu->actions();  // a copy: removing changes the live list
  // Detaches each action without deleting it.
  for (QAction* a : items) menu->removeAction(a);
}

}  // namespace pivra::display
