#pragma once
// The one entry into the virtual-display engine: make sure an extended screen exists and hand
// over the screen list once it does, or remove the engine's virtual displays. The first use
// starts the engine (brings back the stored list of virtual displays, adds its status item,
// follows display reconfiguration and sleep); a stored display is connected again only by a
// create request, so a desktop or window cast never puts one on the screen. Main queue only.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "display/EngineUi.h"
#include "display/ScreenModel.h"
#include "platform/dispatch/dispatch.h"
#include "platform/x11/display_backend.h"
#include "platform/workspace/workspace.h"

namespace pivra::display {

// The failure alert's informative text for what the window server reported (a localised text:
// the framebuffer's limit and the size the extended screen needs, with what would make it fit).
std::string virtualDisplayFailureText(const std::optional<x11::VirtualDisplayFailure>& failure);

class virDisplay : public std::enable_shared_from_this<virDisplay> {
 public:
  // The process's instance, made (and the engine started) on the first call. Every call
  // leaves `screens()` empty.
  static virDisplay& sharedInstance();

  // Hands the screen list to the block once there are at least two screens, making or
  // connecting a virtual display when there is only one. The size is not used. The block is
  // never called with fewer than two screens; a request that cannot be met ends with an alert
  // and then `failed` (when given), so the caller is not left waiting.
  // `news`: who tells the user what was made (the "created" and the monitor-only alerts): the
  // engine, or the caller, who lays a notice of its own over its window and reads
  // extendedScreenIsMonitorOnly() when the block runs. Failures are always the engine's alert.
  enum class News { toldByEngine, toldByCaller };
  void createXXWithSize(double width, double height, ScreenListBlock block, std::function<void()> failed = nullptr,
                        News news = News::toldByEngine);
  // Removes every virtual display of the engine and hands over the remaining screens. A
  // pending create request is cancelled and its blocks dropped.
  void deleteDisplayWithBlock(ScreenListBlock block);

  // Poll ticks (0.1 s) of the create and the remove request.
  void startVirtual();
  void endVirtual();

  // One pass of reconfiguration handling; id 0 is a fresh event (debounced by 0.25 s).
  void displayReconfigurationWithDispatchedReconfigureID(int64_t reconfigureID, bool force);
  void sleepNotification();
  void wakeNotification();

  const ScreenList& screens() const { return screens_; }
  bool isSleep() const { return isSleep_; }
  int64_t reconfigureID() const { return reconfigureID_; }
  bool isCreatePending() const { return timer_ != nullptr; }
  // The user has been told that an extended screen of this X server cannot be entered by the
  // pointer or windows (a monitor without an output); told once per run.
  bool monitorOnlyNoticeGiven() const { return monitorOnlyNoticeGiven_; }
  // One of the engine's virtual displays is a monitor without an output (see DisplayKind).
  static bool extendedScreenIsMonitorOnly();
  bool isDeletePending() const { return deleteTimer_ != nullptr; }
  EngineUi& menu() { return *menu_; }
  // The backend the engine started on.
  const x11::DisplayBackendPtr& backend() const { return backend_; }

  // Set before the first sharedInstance(): the status item and alert (default headless) and
  // the sleep source (default logind on the system bus).
  static void setEngineUiFactory(EngineUiFactory factory);
  using SleepWatcherFactory =
      std::function<std::unique_ptr<workspace::SleepWakeObserver>(std::function<void(bool goingToSleep)>)>;
  static void setSleepWatcherFactory(SleepWatcherFactory factory);

  // Tests: drop the instance and the engine's class-level state.
  static void resetForTesting();

  ~virDisplay();
  virDisplay(const virDisplay&) = delete;
  virDisplay& operator=(const virDisplay&) = delete;

  // Poll bound: about 10 s of 0.1 s ticks (ticks while an alert is up do not count).
  static constexpr int kMaxPollTicks = 100;
  static constexpr dispatch::Duration kPollInterval = std::chrono::milliseconds(100);
  static constexpr dispatch::Duration kReconfigurationDelay = std::chrono::milliseconds(250);
  static constexpr dispatch::Duration kWakeReconnectDelay = std::chrono::milliseconds(2500);

 private:
  struct Token {};
 public:
  explicit virDisplay(Token);

 private:
  void start();
  void collectScreenModels();
  enum class CreateResult { unknownDefinition, connected, failed };
  CreateResult createDummyFromDefinition(int64_t definitionId);
  void bringUpRecordedDisplay();
  void failCreateRequest(const std::string& informativeText);
  void stopCreatePoll();
  void stopDeletePoll();
  dispatch::TimerPtr startPoll(void (virDisplay::*tick)());
  void dropAllDummies();
  // The notice text the first time one of ours is a monitor-only display, else empty.
  std::string takeMonitorOnlyNotice();
  void showMonitorOnlyNotice();
  // Answers the pending request: its block gets the screens, and the monitor-only notice goes.
  void answerCreateRequest();

  bool isSleep_ = false;
  int64_t reconfigureID_ = 0;
  bool skipReconfiguration_ = false;
  std::unique_ptr<EngineUi> menu_;
  ScreenListBlock block_;
  std::function<void()> failedBlock_;
  News news_ = News::toldByEngine;  // of the pending request
  ScreenListBlock deleteBlock_;
  ScreenList screens_;
  dispatch::TimerPtr timer_;
  dispatch::TimerPtr deleteTimer_;
  int createTicks_ = 0;
  int deleteTicks_ = 0;
  bool monitorOnlyNoticeGiven_ = false;
  std::unique_ptr<workspace::SleepWakeObserver> sleepWatcher_;
  x11::DisplayBackendPtr backend_;
};

}  // namespace pivra::display
