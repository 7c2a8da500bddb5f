#include "display/virDisplay.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "display/DisplayManager.h"
#include "display/DummyManager.h"
#include "platform/defaults/defaults.h"
#include "platform/log/log.h"
#include "platform/x11/display_backend.h"
#include "views/core/LocalizedString.h"

namespace pivra::display {

namespace {

std::shared_ptr<virDisplay> gInstance;  // the process-wide reference the callbacks use
EngineUiFactory gUiFactory;
virDisplay::SleepWatcherFactory gSleepFactory;
bool gSleepFactorySet = false;

defaults::Defaults& prefs() { return defaults::Defaults::standard(); }

// The alerts' texts (localisation keys).
constexpr const char* kCreatedMessage = "extendedScreenCreated";
constexpr const char* kCreatedInfo = "extendedScreenCreatedInfo";
constexpr const char* kFailedMessage = "extendedScreenFailed";
constexpr const char* kNotAddedInfo = "extendedScreenNotAdded";
constexpr const char* kTimedOutInfo = "extendedScreenTimedOut";
constexpr const char* kTooSmallInfo = "extendedScreenTooSmall";
constexpr const char* kGrowRefusedInfo = "extendedScreenGrowRefused";
constexpr const char* kMonitorOnlyMessage = "extendedScreenMonitorOnly";
constexpr const char* kMonitorOnlyInfo = "extendedScreenMonitorOnlyInfo";

std::string text(const char* key) { return views::LocalizedString(key); }

std::string sizeText(uint32_t w, uint32_t h) { return std::to_string(w) + "x" + std::to_string(h); }

// The X display this process draws on, as a command line names it (":0" where DISPLAY says
// nothing usable).
std::string displayName() {
  const char* d = std::getenv("DISPLAY");
  const std::string name = d ? d : "";
  const size_t colon = name.rfind(':');
  if (colon == std::string::npos || colon + 1 >= name.size()) return ":0";
  const size_t dot = name.find('.', colon);
  return name.substr(colon, dot == std::string::npos ? std::string::npos : dot - colon);
}

// An xrandr mode line for a w x h mode at 60 Hz, with reduced blanking (an Xvfb screen takes
// any timings; the size is what counts).
std::string modeLine(uint32_t w, uint32_t h) {
  const uint64_t htotal = w + 160, vtotal = h + 35;
  const uint64_t tenKHz = (htotal * vtotal * 60 + 5000) / 10000;  // the pixel clock in 10 kHz steps
  char clock[32];
  std::snprintf(clock, sizeof clock, "%llu.%02llu", static_cast<unsigned long long>(tenKHz / 100),
                static_cast<unsigned long long>(tenKHz % 100));
  return std::string(clock) + " " + std::to_string(w) + " " + std::to_string(w + 48) + " " + std::to_string(w + 80) + " " +
         std::to_string(htotal) + " " + std::to_string(h) + " " + std::to_string(h + 3) + " " + std::to_string(h + 8) +
         " " + std::to_string(vtotal);
}

}  // namespace

std::string virtualDisplayFailureText(const std::optional<x11::VirtualDisplayFailure>& failure) {
  using Reason = x11::VirtualDisplayFailure::Reason;
  if (!failure || failure->reason == Reason::refused || failure->neededWidth == 0) return text(kNotAddedInfo);
  const uint32_t currentW = failure->currentWidth ? failure->currentWidth : 1920;
  const uint32_t currentH = failure->currentHeight ? failure->currentHeight : 1080;
  const std::vector<std::pair<std::string, std::string>> values{
      {"max", sizeText(failure->maxWidth, failure->maxHeight)},
      {"needed", sizeText(failure->neededWidth, failure->neededHeight)},
      {"current", sizeText(currentW, currentH)},
      {"display", displayName()},
      {"modeline", modeLine(currentW, currentH)}};
  return views::filledIn(text(failure->reason == Reason::noModeFits ? kTooSmallInfo : kGrowRefusedInfo), values);
}

void HeadlessEngineUi::installStatusItem(bool visible) {}

void HeadlessEngineUi::showAlert(const std::string& message, const std::string& informativeText,
                                 std::function<void()> dismissed) {
  LOG_INFO("Alert: {} {}", message, informativeText);
  if (dismissed) dispatch::mainQueue()->async(std::move(dismissed));
}

void virDisplay::setEngineUiFactory(EngineUiFactory factory) { gUiFactory = std::move(factory); }

void virDisplay::setSleepWatcherFactory(SleepWatcherFactory factory) {
  gSleepFactory = std::move(factory);
  gSleepFactorySet = true;
}

virDisplay& virDisplay::sharedInstance() {
  static std::mutex creation;  // the engine starts once even if two threads ask at once
  {
    std::lock_guard lock(creation);
    if (!gInstance) {
      auto instance = std::make_shared<virDisplay>(Token{});
      instance->start();
      gInstance = instance;
    }
  }
  gInstance->screens_.clear();
  return *gInstance;
}

void virDisplay::resetForTesting() {
  if (gInstance) {
    gInstance->stopCreatePoll();
    gInstance->stopDeletePoll();
    if (auto backend = x11::DisplayBackend::shared()) backend->setReconfigurationCallback(nullptr);
  }
  gInstance.reset();
  DummyManager::resetForTesting();
  DisplayManager::resetForTesting();
}

virDisplay::virDisplay(Token) : menu_(gUiFactory ? gUiFactory() : nullptr) {
  if (!menu_) menu_ = std::make_unique<HeadlessEngineUi>();
}

virDisplay::~virDisplay() {
  if (timer_) timer_->cancel();
  if (deleteTimer_) deleteTimer_->cancel();
}

// A process that ends takes its virtual displays with it, as the window server would do for a
// display object; the stored preferences keep them for the next start.
static void releaseVirtualDisplaysAtExit() {
  if (gInstance && gInstance->backend()) gInstance->backend()->setReconfigurationCallback(nullptr);
  DummyManager::sleepTempVirtualDisplay().reset();
  DummyManager::removeAllDummies();
}

void virDisplay::start() {
  LOG_INFO("Starting the display engine");  // the logger now outlives the exit hook below
  static bool hooked = false;
  if (!hooked) {
    hooked = true;
    std::atexit(releaseVirtualDisplaysAtExit);
  }
  DummyManager::rebuildDummyDefinitionTable();
  menu_->installStatusItem(!prefs().boolForKey(prefKeyName(PrefKey::hideMenuIcon)));
  DummyManager::applyFirstLaunchDefaults();
  auto backend = x11::DisplayBackend::shared();
  backend_ = backend;
  // Monitors a crashed run left behind would otherwise stay on the framebuffer for good.
  if (backend) backend->sweepStaleVirtualDisplays();
  DummyManager::loadDummiesFromDefaults();
  displayReconfigurationWithDispatchedReconfigureID(0, true);

  std::weak_ptr<virDisplay> weak = weak_from_this();
  auto onSleep = [weak](bool goingToSleep) {
    auto self = weak.lock();
    if (!self) return;
    if (goingToSleep) self->sleepNotification();
    else self->wakeNotification();
  };
  if (gSleepFactorySet) {
    if (gSleepFactory) sleepWatcher_ = gSleepFactory(onSleep);
  } else {
    sleepWatcher_ = workspace::observeSleepWake([onSleep](const std::string& name) {
      const bool goingToSleep = name == workspace::kWillSleepNotification;
      LOG_INFO("logind PrepareForSleep({})", goingToSleep ? "true" : "false");
      onSleep(goingToSleep);
    });
  }
  if (backend)
    backend->setReconfigurationCallback([weak] {
      if (auto self = weak.lock()) self->displayReconfigurationWithDispatchedReconfigureID(0, false);
    });
}

// ---- screen list ----------------------------------------------------------------------

void virDisplay::collectScreenModels() {
  screens_.clear();
  auto backend = x11::DisplayBackend::shared();
  auto list = backend ? backend->onlineDisplays() : std::nullopt;
  if (!list) return;
  for (const auto& d : *list) {
    auto model = std::make_shared<ScreenModel>();
    model->name = d.name;
    model->displayID = d.id;
    screens_.push_back(std::move(model));
  }
}

// ---- polls --------------------------------------------------------------------------

dispatch::TimerPtr virDisplay::startPoll(void (virDisplay::*tick)()) {
  auto t = dispatch::createTimer(dispatch::mainQueue());
  std::weak_ptr<virDisplay> weak = weak_from_this();
  std::weak_ptr<dispatch::TimerSource> weakTimer = t;
  t->setEventHandler([weak, weakTimer, tick] {
    auto self = weak.lock();
    auto me = weakTimer.lock();
    if (!self || !me) return;
    // A poll that is no longer the tracked one stops itself instead of running on unowned.
    if (me != self->timer_ && me != self->deleteTimer_) {
      me->cancel();
      return;
    }
    (self.get()->*tick)();
  });
  t->setTimer(kPollInterval, kPollInterval);
  t->resume();
  return t;
}

void virDisplay::stopCreatePoll() {
  if (timer_) timer_->cancel();
  timer_.reset();
}

void virDisplay::stopDeletePoll() {
  if (deleteTimer_) deleteTimer_->cancel();
  deleteTimer_.reset();
}

void virDisplay::createXXWithSize(double, double, ScreenListBlock block, std::function<void()> failed, News news) {
  block_ = std::move(block);
  failedBlock_ = std::move(failed);
  news_ = news;
  createTicks_ = 0;
  collectScreenModels();
  if (screens_.size() >= 2) {
    stopCreatePoll();  // an earlier poll must not answer this request a second time
    answerCreateRequest();
    return;
  }
  if (!timer_) {
    timer_ = startPoll(&virDisplay::startVirtual);
    startVirtual();  // the immediate first firing
    if (!timer_) return;
  }
  if (prefs().integerForKey(prefKeyName(PrefKey::numOfDummyDisplays)) < 1) {
    if (createDummyFromDefinition(10) == CreateResult::failed) failCreateRequest("");
  } else {
    bringUpRecordedDisplay();
  }
}

// A virtual display is recorded but the second screen is missing: connect the recorded one,
// or make one when none of them came back at start.
void virDisplay::bringUpRecordedDisplay() {
  auto& list = DummyManager::dummies();
  if (list.empty()) {
    LOG_INFO("A virtual display is recorded but none was restored; creating one.");
    if (createDummyFromDefinition(10) == CreateResult::failed) failCreateRequest("");
    return;
  }
  for (auto& [number, entry] : list) {
    if (entry.dummy->isConnected()) return;  // up already; the poll waits for it to show
  }
  auto dummy = list.begin()->second.dummy;
  LOG_INFO("Connecting the recorded virtual display {}.", dummy->displayName());
  const bool ok = dummy->connectDummy(false);
  DummyManager::saveDummiesToDefaults();
  if (!ok) failCreateRequest("");  // on success the poll answers, and tells of a monitor-only display then
}

bool virDisplay::extendedScreenIsMonitorOnly() {
  for (const auto& dummy : DummyManager::allDummies())
    if (dummy->displayKind() == x11::DisplayKind::virtualMonitor) return true;
  return false;
}

std::string virDisplay::takeMonitorOnlyNotice() {
  if (monitorOnlyNoticeGiven_ || !extendedScreenIsMonitorOnly()) return {};
  monitorOnlyNoticeGiven_ = true;
  LOG_INFO("The extended screen is a monitor without an output: the pointer and windows cannot enter it");
  return text(kMonitorOnlyInfo);
}

void virDisplay::showMonitorOnlyNotice() {
  const std::string notice = takeMonitorOnlyNotice();
  // The caller's notice tells it (then it counts as told).
  if (!notice.empty() && news_ == News::toldByEngine) menu_->showAlert(text(kMonitorOnlyMessage), notice, nullptr);
}

void virDisplay::answerCreateRequest() {
  failedBlock_ = nullptr;
  // Told before the block runs, so a caller's notice is the last thing laid over its window.
  showMonitorOnlyNotice();
  auto b = block_;  // the block may start another request
  if (b) b(screens_);
}

void virDisplay::failCreateRequest(const std::string& informativeText) {
  stopCreatePoll();
  block_ = nullptr;
  auto failed = std::move(failedBlock_);
  failedBlock_ = nullptr;
  // Without a reason of the caller's, the window server's: what it refused, and what would help.
  std::string reason = informativeText;
  if (reason.empty()) {
    auto backend = x11::DisplayBackend::shared();
    reason = virtualDisplayFailureText(backend ? backend->lastCreateFailure() : std::nullopt);
  }
  LOG_INFO("The extended screen request failed: {}", reason);
  menu_->showAlert(text(kFailedMessage), reason, nullptr);
  if (failed) failed();
}

void virDisplay::startVirtual() {
  if (!timer_) return;
  if (menu_->isAlertShown()) return;  // as under a modal panel: the poll waits for the alert
  collectScreenModels();
  if (screens_.size() < 2) {
    if (++createTicks_ >= kMaxPollTicks) {
      LOG_INFO("No second screen appeared within {} polls; giving up.", kMaxPollTicks);
      failCreateRequest(text(kTimedOutInfo));
    }
    return;
  }
  stopCreatePoll();
  answerCreateRequest();
}

void virDisplay::deleteDisplayWithBlock(ScreenListBlock block) {
  stopCreatePoll();
  block_ = nullptr;
  failedBlock_ = nullptr;
  deleteBlock_ = std::move(block);
  deleteTicks_ = 0;
  dropAllDummies();
  stopDeletePoll();
  deleteTimer_ = startPoll(&virDisplay::endVirtual);
  endVirtual();
}

void virDisplay::dropAllDummies() {
  DummyManager::removeAllDummies();
  menu_->removeAllMenuItems();
  DummyManager::saveDummiesToDefaults();
}

void virDisplay::endVirtual() {
  if (!deleteTimer_) return;
  collectScreenModels();
  if (screens_.empty()) {
    if (++deleteTicks_ >= kMaxPollTicks) {
      LOG_INFO("The screen list stayed empty after removing the virtual displays; giving up.");
      stopDeletePoll();
      deleteBlock_ = nullptr;
    }
    return;
  }
  stopDeletePoll();
  auto b = deleteBlock_;
  if (b) b(screens_);
}

virDisplay::CreateResult virDisplay::createDummyFromDefinition(int64_t definitionId) {
  auto number = DummyManager::createDummyByDefinitionId(definitionId);
  if (!number) {
    LOG_INFO("Could not create dummy using menu item tag number.");
    return CreateResult::unknownDefinition;
  }
  DummyManager::saveDummiesToDefaults();
  auto dummy = DummyManager::dummyByNumber(*number);
  if (dummy && dummy->isConnected()) {
    LOG_INFO("Dummy successfully created and connected.");
    // The limitation of a monitor-only display goes with the first alert, not after it.
    if (news_ == News::toldByCaller) return CreateResult::connected;  // its notice says what was made
    const std::string notice = takeMonitorOnlyNotice();
    menu_->showNotice(text(kCreatedMessage), notice.empty() ? text(kCreatedInfo) : text(kCreatedInfo) + "\n\n" + notice,
                     nullptr);
    return CreateResult::connected;
  }
  LOG_INFO("There seems to be a problem with the created dummy.");
  return CreateResult::failed;  // the caller shows the failure alert (not a success one)
}

// ---- reconfiguration, sleep, wake ---------------------------------------------------------

void virDisplay::displayReconfigurationWithDispatchedReconfigureID(int64_t id, bool force) {
  if (skipReconfiguration_) {
    LOG_INFO("Display reconfiguration is forcefully skipped");
    return;
  }
  if (force || (id != 0 && !isSleep_)) {
    if (id == reconfigureID_ || force) {
      LOG_INFO("Request for display configuration with reconfigreID {}", id);
      reconfigureID_ = 0;
      DisplayManager::refreshOnlineDisplays();
      DummyManager::syncAssociatedDummies();
      DummyManager::saveDummiesToDefaults();
    }
    return;
  }
  ++reconfigureID_;
  LOG_INFO("Bumping reconfigureID to {}", reconfigureID_);
  if (isSleep_) return;
  LOG_INFO("Displays to be reconfigured with reconfigureID {}", reconfigureID_);
  std::weak_ptr<virDisplay> weak = weak_from_this();
  const int64_t scheduled = reconfigureID_;
  dispatch::mainQueue()->asyncAfter(kReconfigurationDelay, [weak, scheduled] {
    if (auto self = weak.lock()) self->displayReconfigurationWithDispatchedReconfigureID(scheduled, false);
  });
}

void virDisplay::sleepNotification() {
  if (isSleep_) return;
  isSleep_ = true;
  auto& p = prefs();
  if (DummyManager::dummyCount() > 0 && !p.boolForKey(prefKeyName(PrefKey::disableTempSleep))) {
    DummyDefinition standby(1920, 1080, 1, 1, 1, {60.0}, "Dummy Temp");
    DummyManager::sleepTempVirtualDisplay() = Dummy::buildVirtualDisplay(standby, "Dummy Temp", 0, true);
    LOG_INFO("Sleep intercepted, created temporary display with the size of {}x{}", 1920, 1080);
  }
  if (p.boolForKey(prefKeyName(PrefKey::reconnectAfterSleep))) {
    LOG_INFO("Disconnecting dummies on sleep.");
    for (auto& dummy : DummyManager::allDummies())
      if (dummy->isConnected()) dummy->disconnectDummy(true);
  }
}

void virDisplay::wakeNotification() {
  if (!isSleep_) return;
  DummyManager::sleepTempVirtualDisplay().reset();
  LOG_INFO("Wake intercepted, removed temporary display if present.");
  isSleep_ = false;
  if (!prefs().boolForKey(prefKeyName(PrefKey::reconnectAfterSleep))) return;
  std::weak_ptr<virDisplay> weak = weak_from_this();
  dispatch::mainQueue()->asyncAfter(kWakeReconnectDelay, [weak] {
    auto self = weak.lock();
    if (!self || self->isSleep_) return;
    LOG_INFO("Delayed reconnecting dummies after wake.");
    for (auto& dummy : DummyManager::allDummies())
      if (!dummy->isConnected()) dummy->connectDummy(true);
  });
}

}  // namespace pivra::display
