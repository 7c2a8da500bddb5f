#pragma once
// The one object through which every screen finds the kept window (the window whose content
// hosts the loading overlay, the toasts and the approval overlays, and which the status item and
// a reopen bring to the front) and the home window controller.
//
// Main thread only. The kept window is held weakly: a window that is deleted is simply gone,
// and every call that needs it then does nothing and logs.

#include <QPointer>
#include <QWidget>

#include <functional>
#include <memory>
#include <mutex>

class QSystemTrayIcon;

namespace pivra::frame {

// What the delegate needs of a window controller: its window (made on first request, kept).
class WindowController {
 public:
  virtual ~WindowController() = default;
  virtual QWidget* window() = 0;
};

class AppDelegate {
 public:
  using WindowControllerFactory = std::function<std::unique_ptr<WindowController>()>;

  // The application's one delegate.
  static AppDelegate& shareAppDelegate();

  // The home window controller, made on first read by the installed factory (a plain stand-in
  // window until the home window is installed), then kept for the life of the process.
  WindowController* rootViewController();
  // Installs the maker of the home window controller; only before the first read counts.
  static void setRootViewControllerFactory(WindowControllerFactory factory);

  // The kept window (null while none, or once it was deleted).
  QWidget* showWindow() const { return showWindow_.data(); }
  void setShowWindow(QWidget* window);
  // The view overlays and toasts are laid on: the kept window's own widget. Null while there is
  // no kept window.
  QWidget* showWindowContentView() const;
  // Makes the kept window visible, raised and active. False (and a log line) when there is none.
  bool bringShowWindowToFront() const;

  QSystemTrayIcon* statusItem() const;
  void setStatusItem(QSystemTrayIcon* item);
  // The token of the process activity begun at start-up; kept, never ended.
  std::shared_ptr<void> activity() const;
  void setActivity(std::shared_ptr<void> token);

  // Tests: forget the home window controller so the next read makes a new one.
  void resetRootViewControllerForTesting();

 private:
  AppDelegate() = default;
  std::unique_ptr<WindowController> rootViewController_;
  QPointer<QWidget> showWindow_;
  QPointer<QSystemTrayIcon> statusItem_;
  mutable std::mutex activityMutex_;
  std::shared_ptr<void> activity_;
};

// The stand-in home window: a plain main window with a white background, centred.
class PlaceholderHomeWindowController final : public WindowController {
 public:
  ~PlaceholderHomeWindowController() override;
  QWidget* window() override;

 private:
  QPointer<QWidget> window_;
};

}  // namespace pivra::frame
