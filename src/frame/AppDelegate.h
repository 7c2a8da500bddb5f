#pragma once
// The one object through which every screen finds the kept window (the window whose content
// hosts the loading overlay, the toasts and the approval overlays, and which the status item and
// a reopen bring to the front) and the home window controller.
//
// Main thread only. The kept window is held weakly: a window that is deleted is simply gone,
// and every call that needs it then does nothing and logs.

#include <QPixmap>
#include <QPointer>
#include <QWidget>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/app/app.h"
#include "platform/workspace/workspace.h"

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

  // What start-up and termination call beyond this module. The application installs the real
  // ones (frame/ApplicationHooks.h); tests install fakes. An unset hook is skipped.
  struct Hooks {
    std::function<void()> loadJPFont;
    std::function<QPixmap()> statusImage;        // the status item's image ("icon_status")
    std::function<bool()> systemTrayAvailable;   // null: ask Qt
    std::function<void()> initLog;               // the logging facility's sinks
    std::function<std::unique_ptr<workspace::SleepWakeObserver>(std::function<void(const std::string&)>)>
        observeSleepWake;
    std::function<bool()> monitoringForAuthorization;
    std::function<void()> showPermissionWindow;
    std::function<workspace::ActivityToken(uint64_t options, const std::string& reason)> beginActivity;
    std::function<void(const std::string&)> consoleLine;  // plain lines (the log, at Info)
    // Termination.
    std::function<void()> resetAudio;
    // True while the session channel still holds unsent bytes.
    std::function<bool()> sessionWritesPending;
    std::chrono::milliseconds teardownDrainLimit{300};
  };
  // The hooks every start-up uses; the defaults log, follow logind and write the plain lines to
  // the log, the rest is unset until the application installs it.
  static Hooks defaultHooks();
  void setHooks(Hooks hooks);
  const Hooks& hooks() const { return hooks_; }

  // ---- the application's life --------------------------------------------------------------
  // Start-up, in order: font, status item, logging, sleep and wake, the main window made key
  // and front, kept and titled "Pivra Cast", the permission window when a permission is
  // missing, the process activity.
  void applicationDidFinishLaunching();
  // Termination: the sound routing back to the built-in devices, then TEARDOWN to the receiver
  // while a session is open (its answer is not waited for), and a bounded wait until the
  // request has left, so the exit does not swallow it.
  void applicationWillTerminate();
  // Work that must run as the application ends, after TEARDOWN has left (Qt's quit closes no
  // window, so nothing else would run it): called in the order added, on the main thread. The
  // update opens its downloaded file here. The id removes the hook again.
  uint64_t addTerminationHook(std::function<void()> hook);
  void removeTerminationHook(uint64_t id);
  // A reopen: brings the kept window back when there is one; always true. `launch`: the
  // tokens of the start that asked for it.
  bool applicationShouldHandleReopenHasVisibleWindows(bool hasVisibleWindows, const app::ReopenRequest& launch = {});
  // A second start of the program handed over to this one: what a reopen does.
  void handOver(const app::ReopenRequest& launch);
  bool applicationSupportsSecureRestorableState() const { return true; }
  // The status item's click: brings the kept window back and activates the application.
  void touchStatusItem();
  // The start-up steps on their own.
  void initStatusItem();
  void initLog();
  void setSleep();
  void receiveSleepNote(const std::string& name);
  void receiveWakeNote(const std::string& name);

  // The application's one delegate.
  static AppDelegate& shareAppDelegate();

  // The home window controller, made on first read by the installed factory (the application
  // installs the home window's; a process that installs none gets a bare white window), then
  // kept for the life of the process.
  WindowController* rootViewController();
  // Installs the maker of the home window controller; only before the first read counts.
  static void setRootViewControllerFactory(WindowControllerFactory factory);

  // The kept window (null while none, or once it was deleted).
  QWidget* showWindow() const { return showWindow_.data(); }
  void setShowWindow(QWidget* window);
  // Told of each window that becomes the kept one (null: none), on the main thread; the system's
  // dialogs are attached to it (the desktop portal's share question).
  void setKeptWindowObserver(std::function<void(QWidget*)> observer);
  // The view overlays and toasts are laid on: the kept window's own widget. Null while there is
  // no kept window.
  QWidget* showWindowContentView() const;
  // Makes the kept window visible (back from the task bar too), raised and active. False (and
  // a log line) when there is none.
  bool bringShowWindowToFront(const app::ReopenRequest& launch = {}) const;
  // The system's dialog that belongs to the kept window opened (true) or was answered (false).
  // A desktop may bring a window in the task bar (or closed) back to hold its dialog; once the
  // dialog is answered the window goes back there, unless the program showed it meanwhile.
  void systemDialogAsked(bool open);
  // Makes showWindowContentView() the window the shared overlays cover (views/OverlayWindow.h).
  // Called once at start-up.
  static void installOverlayWindow();

  QSystemTrayIcon* statusItem() const;
  void setStatusItem(QSystemTrayIcon* item);
  // The token of the process activity begun at start-up; kept, never ended.
  std::shared_ptr<void> activity() const;
  void setActivity(std::shared_ptr<void> token);

  // Tests: forget the home window controller so the next read makes a new one.
  void resetRootViewControllerForTesting();
  // Tests: drop the status item and the sleep observer made by a start-up.
  void resetLaunchStateForTesting();

 private:
  AppDelegate();
  Hooks hooks_;
  std::unique_ptr<workspace::SleepWakeObserver> sleepObserver_;
  std::unique_ptr<WindowController> rootViewController_;
  QPointer<QWidget> showWindow_;
  std::function<void(QWidget*)> keptWindowObserver_;
  struct DialogAsked {
    QPointer<QWidget> window;
    bool minimised = false;
    bool hidden = false;
    uint64_t fronts = 0;  // the program's own fronts when it was asked
  };
  std::optional<DialogAsked> dialogAsked_;
  QPointer<QSystemTrayIcon> statusItem_;
  mutable std::mutex activityMutex_;
  std::shared_ptr<void> activity_;
  std::vector<std::pair<uint64_t, std::function<void()>>> terminationHooks_;
  uint64_t nextTerminationHookId_ = 1;
};

}  // namespace pivra::frame
