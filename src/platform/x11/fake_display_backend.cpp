/*
 * Plays a window server in memory: lists of displays behind mutex_, which tests or a session
 * without X can script. createVirtualDisplay() adds an entry and returns a Handle, whose
 * destruction takes the entry out again through removeVirtual(). Creating, removing or moving a
 * display raises generation_ and, once mutex_ is released, posts a report to the main queue.
 * Handles and reports reach the backend through weak_from_this(), so it must be owned by a
 * shared_ptr.
 */
#include "platform/x11/fake_display_backend.h"

#include <algorithm>

#include "platform/dispatch/dispatch.h"

namespace pivra::x11 {

// Holds the backend weakly, so a handle may outlive it; destruction then removes nothing.
class FakeDisplayBackend::Handle : public VirtualDisplay {
 public:
  Handle(std::weak_ptr<FakeDisplayBackend> owner, uint32_t id, DisplayRect bounds, VirtualDisplayConfig config,
         DisplayKind kind)
      : owner_(std::move(owner)), id_(id), bounds_(bounds), config_(std::move(config)), kind_(kind) {}
  ~Handle() override {
    if (auto o = owner_.lock()) o->removeVirtual(id_);
  }
  uint32_t displayID() const override { return id_; }
  // Asks the backend each time, since removing another display can shift this one. The bounds from
  // creation serve once the backend or the entry is gone.
  DisplayRect bounds() const override {
    auto o = owner_.lock();
    auto b = o ? o->boundsOf(id_) : std::nullopt;
    return b ? *b : bounds_;
  }
  const VirtualDisplayConfig& config() const override { return config_; }
  DisplayKind kind() const override { return kind_; }

 private:
  std::weak_ptr<FakeDisplayBackend> owner_;
  uint32_t id_;
  DisplayRect bounds_;
  VirtualDisplayConfig config_;
  DisplayKind kind_;
};

FakeDisplayBackend::FakeDisplayBackend() {
  OnlineDisplay main;
  main.id = 1;
  main.bounds = {0, 0, 1920, 1080};
  main.name = "Built-in Display";
  main.connectorName = "eDP-1";
  main.productName = "Built-in Display";
  main.isPrimary = true;
  screens_.push_back(main);
}

std::optional<std::vector<OnlineDisplay>> FakeDisplayBackend::onlineDisplays() {
  std::lock_guard lock(mutex_);
  // Counted before the failure check, so failed reads count too.
  ++listReads_;
  if (listFails_) return std::nullopt;
  // Sorts a copy; screens_ itself stays in insertion order.
  auto list = screens_;
  orderDisplays(list);
  return list;
}

// Largest area within 1920x1080, the earlier one on a tie. Of 1280x720, 1920x1080 and 2560x1440 it
// takes the second. If none fits, the first is used, which is the smallest by the config's
// ordering.
static VirtualDisplayMode pickMode(const VirtualDisplayConfig& config) {
  VirtualDisplayMode best{};
  bool found = false;
  for (const auto& m : config.modes)
    if (m.width <= 1920 && m.height <= 1080 && (!found || uint64_t(m.width) * m.height > uint64_t(best.width) * best.height)) {
      best = m;
      found = true;
    }
  if (!found && !config.modes.empty()) best = config.modes.front();
  return best;
}

VirtualDisplayPtr FakeDisplayBackend::createVirtualDisplay(const VirtualDisplayConfig& config) {
  std::unique_lock lock(mutex_);
  if (createFails_ || config.modes.empty()) {
    lastFailure_ = failure_;
    return nullptr;
  }
  lastFailure_.reset();
  auto mode = pickMode(config);
  // Hidden displays count as well, so a new one never lands on top of them. With only the
  // 1920-wide main screen, a 1280-wide display goes to x = 1920 and the next one to 3200.
  int32_t right = 0;
  for (const auto* list : {&screens_, &hidden_})
    for (const auto& s : *list) right = std::max<int32_t>(right, s.bounds.x + int32_t(s.bounds.width));
  OnlineDisplay d;
  d.id = nextId_++;
  d.bounds = {right, 0, mode.width, mode.height};
  d.name = config.name;
  d.connectorName = "virtual-" + std::to_string(d.id);
  d.productName = config.name;
  d.vendorNumber = config.vendorID;
  d.modelNumber = config.productID;
  d.serialNumber = config.serialNum;
  d.isVirtual = true;
  d.isOwn = true;
  d.kind = DisplayKind::virtualMonitor;
  // A spare output is used up first; without one the display stays a monitor.
  if (spareOutputs_ > 0) {
    --spareOutputs_;
    d.kind = DisplayKind::virtualOutput;
  }
  (hideNew_ ? hidden_ : screens_).push_back(d);
  ++creates_;
  ++generation_;
  // The rest reads only the local d and the caller's config, so the lock can go before the report
  // is posted.
  lock.unlock();
  postReconfiguration();
  return std::make_unique<Handle>(weak_from_this(), d.id, d.bounds, config, d.kind);
}

void FakeDisplayBackend::removeVirtual(uint32_t id) {
  {
    std::lock_guard lock(mutex_);
    // Copied before the erase, because the shift below needs its old bounds and kind.
    std::optional<OnlineDisplay> gone;
    for (auto* list : {&screens_, &hidden_})
      for (const auto& s : *list)
        if (s.id == id) gone = s;
    for (auto* list : {&screens_, &hidden_})
      std::erase_if(*list, [&](const OnlineDisplay& s) { return s.id == id; });
    if (gone) {
      // Gives back the output that createVirtualDisplay() took.
      if (gone->kind == DisplayKind::virtualOutput) ++spareOutputs_;
      // Ours right of it move left, as on the X server.
      for (auto* list : {&screens_, &hidden_})
        for (auto& s : *list)
          if (s.isOwn && s.bounds.y == gone->bounds.y && s.bounds.x > gone->bounds.x)
            s.bounds.x -= int32_t(gone->bounds.width);
    }
    // Both counters rise even if the id was no longer listed, for instance after removeScreen().
    ++removes_;
    ++generation_;
  }
  postReconfiguration();
}

// Looks through hidden_ too, so a handle knows its place while onlineDisplays() leaves the display
// out.
std::optional<DisplayRect> FakeDisplayBackend::boundsOf(uint32_t id) const {
  std::lock_guard lock(mutex_);
  for (const auto* list : {&screens_, &hidden_})
    for (const auto& s : *list)
      if (s.id == id) return s.bounds;
  return std::nullopt;
}

uint64_t FakeDisplayBackend::layoutGeneration() {
  std::lock_guard lock(mutex_);
  return generation_;
}

void FakeDisplayBackend::setSpareOutputs(int count) {
  std::lock_guard lock(mutex_);
  spareOutputs_ = count;
}

// Reaches listed screens only, not hidden ones. An unknown id moves nothing but still raises
// generation_ and posts a report.
void FakeDisplayBackend::moveScreen(uint32_t id, DisplayRect bounds) {
  {
    std::lock_guard lock(mutex_);
    for (auto& s : screens_)
      if (s.id == id) s.bounds = bounds;
    ++generation_;
  }
  postReconfiguration();
}

int FakeDisplayBackend::sweepStaleVirtualDisplays() {
  int n = 0;
  {
    std::lock_guard lock(mutex_);
    // Adds up what was really erased: an id that removeScreen() already took adds 0. With n at 0
    // there is no report.
    for (uint32_t id : stale_) n += int(std::erase_if(screens_, [&](const OnlineDisplay& s) { return s.id == id; }));
    stale_.clear();
    if (n) ++generation_;
  }
  if (n) postReconfiguration();
  return n;
}

void FakeDisplayBackend::setReconfigurationCallback(std::function<void()> callback) {
  std::lock_guard lock(mutex_);
  callback_ = std::move(callback);
}

void FakeDisplayBackend::addScreen(OnlineDisplay display) {
  {
    std::lock_guard lock(mutex_);
    screens_.push_back(std::move(display));
    ++generation_;
  }
  postReconfiguration();
}

void FakeDisplayBackend::removeScreen(uint32_t id) {
  {
    std::lock_guard lock(mutex_);
    std::erase_if(screens_, [&](const OnlineDisplay& s) { return s.id == id; });
    ++generation_;
  }
  postReconfiguration();
}

// Leaves failure_ alone, so a reason given earlier to setCreateFailure() is still reported.
void FakeDisplayBackend::setCreateFails(bool fails) {
  std::lock_guard lock(mutex_);
  createFails_ = fails;
}

void FakeDisplayBackend::setCreateFailure(VirtualDisplayFailure failure) {
  std::lock_guard lock(mutex_);
  createFails_ = true;
  failure_ = failure;
}

std::optional<VirtualDisplayFailure> FakeDisplayBackend::lastCreateFailure() const {
  std::lock_guard lock(mutex_);
  return lastFailure_;
}

void FakeDisplayBackend::setListFails(bool fails) {
  std::lock_guard lock(mutex_);
  listFails_ = fails;
}

// Affects displays created from now on; those already listed stay visible. Turning it off lists
// all hidden ones at once, as a single change with one report.
void FakeDisplayBackend::setHideNewDisplays(bool hide) {
  bool changed = false;
  {
    std::lock_guard lock(mutex_);
    hideNew_ = hide;
    if (!hide && !hidden_.empty()) {
      screens_.insert(screens_.end(), hidden_.begin(), hidden_.end());
      hidden_.clear();
      changed = true;
      ++generation_;
    }
  }
  if (changed) postReconfiguration();
}

// isOwn stays false, so orderDisplays() ranks it with the ordinary screens and removeVirtual()
// does not shift it. The id goes into stale_, where sweepStaleVirtualDisplays() finds it.
void FakeDisplayBackend::addStaleVirtualDisplay(const std::string& name) {
  std::lock_guard lock(mutex_);
  OnlineDisplay d;
  d.id = nextId_++;
  int32_t right = 0;
  for (const auto& s : screens_) right = std::max<int32_t>(right, s.bounds.x + int32_t(s.bounds.width));
  d.bounds = {right, 0, 1920, 1080};
  d.name = d.connectorName = name;
  d.isVirtual = true;
  d.kind = DisplayKind::virtualMonitor;
  screens_.push_back(d);
  stale_.push_back(d.id);
}

// The weak pointer keeps a queued report from prolonging the backend's life; if it is gone by
// then, the report is dropped.
void FakeDisplayBackend::postReconfiguration() {
  std::weak_ptr<FakeDisplayBackend> weak = weak_from_this();
  dispatch::mainQueue()->async([weak] {
    auto self = weak.lock();
    if (!self) return;
    std::function<void()> cb;
    {
      std::lock_guard lock(self->mutex_);
      // Counts reports that ran, with or without a callback set.
      ++self->reports_;
      // Copied under the lock but called after it, so the callback may call back into the backend,
      // such as onlineDisplays(), without deadlock. The callback set when the task runs is used,
      // not the one set when it was posted.
      cb = self->callback_;
    }
    if (cb) cb();
  });
}

// Successful creations only; a refused one returns before the count.
int FakeDisplayBackend::createCount() const {
  std::lock_guard lock(mutex_);
  return creates_;
}
int FakeDisplayBackend::listReads() const {
  std::lock_guard lock(mutex_);
  return listReads_;
}
int FakeDisplayBackend::removeCount() const {
  std::lock_guard lock(mutex_);
  return removes_;
}
int FakeDisplayBackend::reconfigurationReports() const {
  std::lock_guard lock(mutex_);
  return reports_;
}

}  // namespace pivra::x11
