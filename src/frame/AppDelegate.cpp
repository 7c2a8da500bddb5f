/*
 * Runs the program's start-up and quit sequences and keeps hold of the main window that a reopen,
 * a second start or a click on the status item brings back. Services that start-up uses come
 * through hooks_, so setHooks() has to run before applicationDidFinishLaunching() to affect it.
 * Start-up gets the home window from rootViewController(), shows it and hands it to
 * setShowWindow(); later calls read showWindow_, which turns null by itself when the window is
 * deleted. Quitting resets the audio, ends an open session, runs the registered termination hooks
 * and then flushes the log.
 */
#include "frame/AppDelegate.h"

#include <QApplication>
#include <QGuiApplication>
#include <QIcon>
#include <QMainWindow>
#include <QScreen>
#include <QSystemTrayIcon>

#include <mutex>
#include <utility>

#include "Socket/RTSPSocketServeManager/TCPSocketRequest.h"
#include "frame/core/TeardownDrain.h"
#include "platform/log/log.h"
#include "protocol/NetServiceInfo.h"
#include "views/OverlayWindow.h"
#include "views/WindowFront.h"

namespace pivra::frame {
namespace {

std::mutex& factoryMutex() {
  static std::mutex m;
  return m;
}
AppDelegate::WindowControllerFactory& factory() {
  static AppDelegate::WindowControllerFactory f;
  return f;
}

// What a process without a home window (a test, a tool) gets: a white main window, centred.
class BareWindowController final : public WindowController {
 public:
  ~BareWindowController() override {
    if (window_) delete window_.data();
  }
  QWidget* window() override {
    // A window deleted from outside clears the QPointer, so the next call makes a new one and the
    // destructor does not delete twice.
    if (!window_) {
      auto* w = new QMainWindow();
      auto* content = new QWidget(w);
      content->setAutoFillBackground(true);
      QPalette p = content->palette();
      p.setColor(QPalette::Window, Qt::white);
      content->setPalette(p);
      w->setCentralWidget(content);
      w->resize(691, 520);
      if (QScreen* screen = QGuiApplication::primaryScreen()) {
        QRect area = screen->availableGeometry();
        // availableGeometry() leaves out task bars. Example: an area of 1920 x 1040 at the origin
        // has its centre at (959, 519); less (345, 260), the window goes to (614, 259).
        w->move(area.center() - QPoint(w->width() / 2, w->height() / 2));
      }
      window_ = w;
    }
    return window_.data();
  }

 private:
  QPointer<QWidget> window_;
};

}  // namespace

AppDelegate::AppDelegate() : hooks_(defaultHooks()) {}

AppDelegate::Hooks AppDelegate::defaultHooks() {
  Hooks h;
  h.initLog = [] { log::setup(); };
  h.observeSleepWake = [](std::function<void(const std::string&)> handler) {
    return workspace::observeSleepWake(std::move(handler));
  };
  h.beginActivity = [](uint64_t options, const std::string& reason) {
    return workspace::beginActivityWithOptionsReason(options, reason);
  };
  h.consoleLine = log::infoLines();
  return h;
}

// Replaces the whole set: a caller that wants the defaults as well starts from defaultHooks(), as
// installApplicationHooks() does.
void AppDelegate::setHooks(Hooks hooks) { hooks_ = std::move(hooks); }

void AppDelegate::resetLaunchStateForTesting() {
  sleepObserver_.reset();
  if (statusItem_) delete statusItem_.data();
  setActivity(nullptr);
}

// ---- start-up ------------------------------------------------------------------------------

void AppDelegate::applicationDidFinishLaunching() {
  if (hooks_.loadJPFont) hooks_.loadJPFont();
  initStatusItem();
  initLog();
  setSleep();

  QWidget* window = rootViewController()->window();
  views::makeKeyAndOrderFront(window);
  setShowWindow(window);
  // Read back instead of using window: setShowWindow() keeps the top-level window, which can be
  // another widget, or nothing when window is null.
  if (QWidget* kept = showWindow()) kept->setWindowTitle(QStringLiteral("Pivra Cast"));

  // The window does not block: the main window is open and usable behind it.
  if (hooks_.monitoringForAuthorization && !hooks_.monitoringForAuthorization() && hooks_.showPermissionWindow) {
    hooks_.showPermissionWindow();
  }

  if (hooks_.beginActivity) setActivity(hooks_.beginActivity(0xFF, "whatever"));
}

void AppDelegate::initStatusItem() {
  auto* item = new QSystemTrayIcon(QCoreApplication::instance());
  if (hooks_.statusImage) item->setIcon(QIcon(hooks_.statusImage()));
  // No menu, title or tooltip: a click only brings the kept window back.
  QObject::connect(item, &QSystemTrayIcon::activated, item, [this](QSystemTrayIcon::ActivationReason reason) {
    if (reason == QSystemTrayIcon::Trigger || reason == QSystemTrayIcon::DoubleClick ||
        reason == QSystemTrayIcon::MiddleClick) {
      touchStatusItem();
    }
  });
  // A repeated call replaces the earlier item; setStatusItem() itself deletes nothing.
  if (statusItem_) delete statusItem_.data();
  setStatusItem(item);
  const bool tray = hooks_.systemTrayAvailable ? hooks_.systemTrayAvailable() : QSystemTrayIcon::isSystemTrayAvailable();
  if (tray) {
    item->show();
  } else {
    LOG_INFO("no system tray on this desktop: going on without the status item");
  }
}

void AppDelegate::initLog() {
  if (hooks_.initLog) hooks_.initLog();
}

void AppDelegate::setSleep() {
  if (!hooks_.observeSleepWake) return;
  sleepObserver_ = hooks_.observeSleepWake([this](const std::string& name) {
    // Any name other than kWillSleepNotification is taken as a wake.
    if (name == workspace::kWillSleepNotification) receiveSleepNote(name);
    else receiveWakeNote(name);
  });
}

void AppDelegate::receiveSleepNote(const std::string& name) {
  if (hooks_.consoleLine) hooks_.consoleLine("receiveSleepNote: " + name);
}

void AppDelegate::receiveWakeNote(const std::string& name) {
  if (hooks_.consoleLine) hooks_.consoleLine("receiveWakeNote: " + name);
}

bool AppDelegate::applicationShouldHandleReopenHasVisibleWindows(bool, const app::ReopenRequest& launch) {
  if (showWindow()) bringShowWindowToFront(launch);
  return true;
}

void AppDelegate::handOver(const app::ReopenRequest& launch) {
  // Only for the log line: the reopen ignores the flag and fronts the kept window even when
  // another one is shown.
  bool visible = false;
  for (QWidget* w : QApplication::topLevelWidgets()) visible = visible || (w->isVisible() && !w->isMinimized());
  LOG_INFO("a second start: reopen ({} window shown)", visible ? "a" : "no");
  applicationShouldHandleReopenHasVisibleWindows(visible, launch);
}

void AppDelegate::touchStatusItem() {
  if (showWindow()) {
    bringShowWindowToFront();
  } else {
    LOG_INFO("status item clicked with no kept window");
  }
}

// ---- termination ---------------------------------------------------------------------------

void AppDelegate::applicationWillTerminate() {
  if (hooks_.resetAudio) hooks_.resetAudio();
  // Only a session that was made is torn down: a receiver that refused OPTIONS (busy, a wrong
  // code) gave none, and one that was closed has heard its TEARDOWN already.
  if (NetServiceInfo::sharedManager().rtspStatusType() == SessionStatusNone) {
    LOG_INFO("no session open at quit: no TEARDOWN");
  } else {
    TCPSocketRequest::requestSocketTypeInfoStatusType(SessionRequestTeardown, NetServiceInfo::sharedManager(),
                                                      [](int64_t) {});
    // The request is written on the channel's own queue; without this wait the exit usually
    // comes first and the receiver never hears that the session ended.
    if (hooks_.sessionWritesPending &&
        !drainPendingWrites(hooks_.sessionWritesPending, hooks_.teardownDrainLimit)) {
      LOG_INFO("TEARDOWN not written after {} ms; quitting anyway", hooks_.teardownDrainLimit.count());
    }
  }
  // A hook may remove hooks; run a copy.
  const auto hooks = terminationHooks_;
  // A hook removed by an earlier one in this loop still runs, and one added meanwhile does not,
  // because both change only terminationHooks_.
  for (const auto& [id, hook] : hooks)
    if (hook) hook();
  // Last, so that lines logged by the termination hooks are flushed too.
  log::flush();
}

uint64_t AppDelegate::addTerminationHook(std::function<void()> hook) {
  // Ids count up from 1 and are not reused, so removing an id twice changes nothing.
  const uint64_t id = nextTerminationHookId_++;
  terminationHooks_.emplace_back(id, std::move(hook));
  return id;
}

void AppDelegate::removeTerminationHook(uint64_t id) {
  std::erase_if(terminationHooks_, [id](const auto& entry) { return entry.first == id; });
}

AppDelegate& AppDelegate::shareAppDelegate() {
  static AppDelegate* delegate = new AppDelegate();  // lives as long as the process
  return *delegate;
}

void AppDelegate::setRootViewControllerFactory(WindowControllerFactory f) {
  std::lock_guard lock(factoryMutex());
  factory() = std::move(f);
}

WindowController* AppDelegate::rootViewController() {
  if (!rootViewController_) {
    WindowControllerFactory make;
    {
      std::lock_guard lock(factoryMutex());
      // Copied so that the maker runs without the lock and may install another factory. It must
      // not call rootViewController() itself: the pointer is still null while it runs, so the
      // maker would be entered again without end.
      make = factory();
    }
    rootViewController_ = make ? make() : nullptr;
    if (!rootViewController_) rootViewController_ = std::make_unique<BareWindowController>();
  }
  return rootViewController_.get();
}

void AppDelegate::resetRootViewControllerForTesting() { rootViewController_.reset(); }

void AppDelegate::setShowWindow(QWidget* window) {
  // Only a top-level window can be kept; a child is taken as the window that holds it.
  showWindow_ = window ? window->window() : nullptr;
  // Called on every set, even with the same window, but not when the kept window is deleted: the
  // QPointer then just turns null.
  if (keptWindowObserver_) keptWindowObserver_(showWindow_.data());
}

void AppDelegate::systemDialogAsked(bool open) {
  QWidget* w = showWindow_.data();
  if (open) {
    // A second question while one is open keeps what the first found.
    if (!dialogAsked_ && w) dialogAsked_ = DialogAsked{w, w->isMinimized(), !w->isVisible(), views::windowFrontCount()};
    return;
  }
  // Taken out and cleared in one step, so whichever return follows, the next question records the
  // window's state anew.
  const std::optional<DialogAsked> asked = std::exchange(dialogAsked_, std::nullopt);
  if (!asked || !asked->window || asked->window != w) return;
  LOG_INFO("the system's dialog was answered");
  // Shown since by the program itself (the cast ended, the status item): it stays.
  if (views::windowFrontCount() != asked->fronts) return;
  // Example: the window was minimised and the count was 4 when the dialog opened. If the desktop
  // restored it, the count is still 4 and the window is minimised again; a count that has moved on
  // to 5 means the program fronted a window itself, and the return above leaves this one shown.
  if (asked->hidden && w->isVisible()) {
    LOG_INFO("the window the dialog brought back is hidden again");
    w->hide();
  } else if (asked->minimised && !w->isMinimized()) {
    LOG_INFO("the window the dialog brought back goes back to the task bar");
    w->showMinimized();
  }
}

void AppDelegate::setKeptWindowObserver(std::function<void(QWidget*)> observer) {
  keptWindowObserver_ = std::move(observer);
  // Told at once, possibly of null, so the observer does not depend on being installed before the
  // window is kept.
  if (keptWindowObserver_) keptWindowObserver_(showWindow_.data());
}

QWidget* AppDelegate::showWindowContentView() const { return showWindow_.data(); }

void AppDelegate::installOverlayWindow() {
  // The provider reads the kept window each time it is asked, so a later setShowWindow() needs no
  // new provider.
  views::setOverlayWindowProvider([] { return shareAppDelegate().showWindowContentView(); });
}

bool AppDelegate::bringShowWindowToFront(const app::ReopenRequest& launch) const {
  QWidget* w = showWindow_.data();
  if (!w) {
    LOG_INFO("no kept window to bring to the front");
    return false;
  }
  views::makeKeyAndOrderFront(w, launch);
  return true;
}

QSystemTrayIcon* AppDelegate::statusItem() const { return statusItem_.data(); }
void AppDelegate::setStatusItem(QSystemTrayIcon* item) { statusItem_ = item; }

std::shared_ptr<void> AppDelegate::activity() const {
  std::lock_guard lock(activityMutex_);
  // The copy keeps the token alive for the caller even if setActivity() replaces it right
  // afterwards.
  return activity_;
}
void AppDelegate::setActivity(std::shared_ptr<void> token) {
  std::lock_guard lock(activityMutex_);
  activity_ = std::move(token);
}

}  // namespace pivra::frame
