#pragma once
// The display engine's own status item: an icon in the system tray with a menu that is kept
// empty. Separate from the application's status item.

#include <QMenu>
#include <QObject>
#include <QSystemTrayIcon>
#include <memory>

namespace pivra::display {

class AppMenu : public QObject {
  Q_OBJECT
 public:
  AppMenu();
  ~AppMenu() override;

  // Adds the tray icon ("status" image) with appMenu as its menu; shown when `visible`.
  void installStatusItem(bool visible);
  static void removeAllMenuItems(QMenu* menu);

  QSystemTrayIcon* statusBarItem() const { return statusBarItem_.get(); }
  QMenu* appMenu() const { return appMenu_.get(); }
  QMenu* newMenu() const { return newMenu_.get(); }
  QMenu* settingsMenu() const { return settingsMenu_.get(); }

  // The "status" image: a small outline of a screen beside a screen.
  static QIcon statusImage();

 private:
  std::unique_ptr<QSystemTrayIcon> statusBarItem_;
  std::unique_ptr<QMenu> appMenu_;
  std::unique_ptr<QMenu> newMenu_;
  std::unique_ptr<QMenu> settingsMenu_;
};

}  // namespace pivra::display
