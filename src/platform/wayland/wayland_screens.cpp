/*
 * Takes a desktop portal cast from question to end, and keeps the process-wide lists that let
 * other backends find screens. ensureStarted moves a capture from Idle to Asking and starts the
 * worker; run() asks the portal, connects the stream, publishes the result under m_ and then
 * answers the waiting callbacks. A failed question, a closed session or a lost stream leads to
 * Ended, which reportEnded tells at most once. Callbacks run with m_ released, so they may call
 * back into the capture. The registries at the end share a mutex of their own.
 */
#include "platform/wayland/wayland_screens.h"

#include <unistd.h>

#include "platform/defaults/defaults.h"
#include "platform/log/log.h"

namespace pivra::wayland {

SessionBusPtr sharedSessionBus() {
  static std::mutex m;
  static SessionBusPtr bus;
  // Kept apart from the pointer so that a failed open is remembered too: later calls return the
  // same null instead of trying again.
  static bool tried = false;
  std::lock_guard lock(m);
  if (!tried) {
    tried = true;
    bus = SessionBus::open();
  }
  return bus;
}

PortalOptions desktopCaptureOptions(const PortalCapabilities& caps) {
  PortalOptions o;
  o.sourceTypes = kSourceMonitor;
  // The pointer as metadata, so the cast draws it as it does on X11; embedded where not offered.
  o.cursorMode = (caps.cursorModes & kCursorMetadata) ? kCursorMetadata : kCursorEmbedded;
  // Keeping the choice needs version 4 of the portal's screen cast interface: version 3 gives 0
  // here, version 5 gives kPersistUntilRevoked.
  o.persistMode = caps.screenCastVersion >= 4 ? kPersistUntilRevoked : 0;
  return o;
}

PortalOptions windowCaptureOptions(const PortalCapabilities& caps) {
  PortalOptions w;
  w.sourceTypes = kSourceWindow;
  w.cursorMode = (caps.cursorModes & kCursorMetadata) ? kCursorHidden : kCursorEmbedded;
  // A window is picked anew at each cast: the user expects to choose.
  return w;
}

PortalCapture::PortalCapture(SessionBusPtr bus, PortalOptions options, std::string tokenKey)
    : bus_(std::move(bus)), options_(std::move(options)), tokenKey_(std::move(tokenKey)) {
  if (bus_) session_ = std::make_unique<PortalSession>(bus_);
}

PortalCapture::~PortalCapture() {
  if (session_) {
    // The handler captures this, so it goes before the session is cancelled. The cancel in turn
    // precedes the join, because the worker may be waiting in start() for up to ten minutes.
    session_->setClosedHandler({});
    session_->cancel();
  }
  if (worker_.joinable()) worker_.join();
  std::shared_ptr<PipewireStream> stream;
  {
    std::lock_guard lock(m_);
    stream = std::move(stream_);
    ended_ = nullptr;
  }
  // A grabber may keep the stream longer than this: its handler must not reach us then. Outside
  // the lock, which the handler takes on the stream's thread.
  if (stream) stream->setFailedHandler({});
  stream.reset();
  session_.reset();
}

void PortalCapture::ensureStarted(std::function<void(bool)> answered) {
  std::unique_lock lock(m_);
  if (state_ == State::Running || state_ == State::Ended) {
    const bool running = state_ == State::Running;
    // m_ is not recursive, and a callback may well ask for state() or refused(), so it is released
    // first.
    lock.unlock();
    if (answered) answered(running);
    return;
  }
  if (answered) answered_.push_back(std::move(answered));
  if (state_ != State::Idle) return;
  if (!session_) {
    state_ = State::Ended;
    LOG_INFO("no session bus: nothing can be shared through the desktop portal");
    auto waiting = std::move(answered_);
    answered_.clear();
    lock.unlock();
    for (auto& a : waiting) a(false);
    reportEnded();
    return;
  }
  // Set under the lock before the thread exists: a second caller finds Asking and only queues its
  // callback, so there is one worker and one question.
  state_ = State::Asking;
  worker_ = std::thread([this] { run(); });
}

void PortalCapture::run() {
  PortalOptions o = options_;
  if (!tokenKey_.empty()) {
    if (auto t = defaults::Defaults::standard().stringForKey(tokenKey_)) o.restoreToken = *t;
  }
  LOG_INFO("asking the desktop portal for a {} ({})", o.remoteDesktop ? "remote-desktop session" : "screen cast",
           o.restoreToken.empty() ? "the system asks the user" : "with the kept choice");
  PortalStartResult r = session_->start(o, std::chrono::minutes(10));
  // A restore token serves for one use, so the one from this answer replaces the one just sent.
  if (r.restoreToken && !tokenKey_.empty()) defaults::Defaults::standard().setString(tokenKey_, *r.restoreToken);
  std::shared_ptr<PipewireStream> stream;
  if (r.outcome == PortalStartResult::Outcome::Started && r.pipewireFd >= 0 && !r.streams.empty()) {
    stream = PipewireStream::connect(
        {.fd = r.pipewireFd, .nodeId = r.streams.front().nodeId, .longestPause = kLongestSharePause});
    // The stream has taken the descriptor over; -1 keeps the close below from closing it a second
    // time.
    r.pipewireFd = -1;
  }
  if (r.pipewireFd >= 0) ::close(r.pipewireFd);
  const bool running = r.outcome == PortalStartResult::Outcome::Started;
  if (!running) LOG_INFO("the desktop portal shares nothing: {}", r.error);
  // Set before the answer is told: a stop from the indicator right after it must count.
  if (running) {
    session_->setClosedHandler([this] { shareGone("the desktop portal ended the session"); });
    // A share whose stream is gone (its node removed, or paused for good) shows nothing more
    // while the portal's session stays open: it has ended as much as a closed one.
    if (stream) stream->setFailedHandler([this] { shareGone("the share's stream is gone"); });
  }
  std::vector<std::function<void(bool)>> waiting;
  {
    std::lock_guard lock(m_);
    // The portal may have closed it already.
    if (running && state_ == State::Asking) {
      // Writing Running over an Ended set by shareGone would revive a dead share whose end has
      // already been reported.
      state_ = State::Running;
      stream_ = stream;
      if (!r.streams.empty()) source_ = r.streams.front();
      devices_ = r.devices;
    } else if (!running) {
      state_ = State::Ended;
      refused_ = r.outcome == PortalStartResult::Outcome::Cancelled;
    }
    // Taken in the same locked step that settles the state: whoever calls ensureStarted afterwards
    // is answered there, so no callback is lost or run twice.
    waiting = std::move(answered_);
    answered_.clear();
  }
  cv_.notify_all();
  // Read again because the share may have ended since it was published; the callbacks then get
  // false although the portal had said yes.
  const bool nowRunning = state() == State::Running;
  for (auto& a : waiting) a(nowRunning);
  if (!running) reportEnded();
}

void PortalCapture::shareGone(const char* why) {
  {
    std::lock_guard lock(m_);
    state_ = State::Ended;
  }
  LOG_INFO("{}", why);
  reportEnded();
}

void PortalCapture::reportEnded() {
  std::function<void()> ended;
  {
    std::lock_guard lock(m_);
    if (endedReported_ || state_ != State::Ended) return;
    // Set even when no handler is installed, which is how setEndedHandler learns of an end that
    // came before it.
    endedReported_ = true;
    ended = ended_;
  }
  if (ended) ended();
}

void PortalCapture::setEndedHandler(std::function<void()> ended) {
  bool now = false;
  {
    std::lock_guard lock(m_);
    ended_ = std::move(ended);
    // Ended before anyone listened: told now (a capture never asked never ends).
    now = endedReported_;
  }
  if (now) {
    std::function<void()> e;
    {
      std::lock_guard lock(m_);
      e = ended_;
    }
    if (e) e();
  }
}

bool PortalCapture::refused() const {
  std::lock_guard lock(m_);
  return refused_;
}

PortalCapture::State PortalCapture::state() const {
  std::lock_guard lock(m_);
  return state_;
}

std::shared_ptr<PipewireStream> PortalCapture::stream() const {
  std::lock_guard lock(m_);
  return state_ == State::Running ? stream_ : nullptr;
}

std::optional<PortalStream> PortalCapture::source() const {
  std::lock_guard lock(m_);
  // Stays filled after the share has ended, while stream() turns null; a caller that needs a live
  // share must check both.
  return source_;
}

uint32_t PortalCapture::grantedDevices() const {
  std::lock_guard lock(m_);
  return devices_;
}

bool PortalCapture::waitUntilAnswered(std::chrono::milliseconds timeout) const {
  std::unique_lock lock(m_);
  // True means answered, not running. A capture that was never started waits out the whole timeout
  // and gives false.
  return cv_.wait_for(lock, timeout, [&] { return state_ == State::Running || state_ == State::Ended; });
}

// ---- registries ------------------------------------------------------------------------------

namespace {
std::mutex& registryMutex() {
  static std::mutex m;
  return m;
}
std::vector<VirtualScreen>& registry() {
  static std::vector<VirtualScreen> r;
  return r;
}
std::weak_ptr<PortalCapture>& desktopSlot() {
  static std::weak_ptr<PortalCapture> w;
  return w;
}
}  // namespace

void registerVirtualScreen(const VirtualScreen& screen) {
  std::lock_guard lock(registryMutex());
  auto& r = registry();
  // A repeated displayID replaces its entry and moves to the back, which matters where two screens
  // overlap: the grabber takes the first match.
  std::erase_if(r, [&](const VirtualScreen& s) { return s.displayID == screen.displayID; });
  r.push_back(screen);
}

void unregisterVirtualScreen(uint32_t displayID) {
  std::lock_guard lock(registryMutex());
  std::erase_if(registry(), [&](const VirtualScreen& s) { return s.displayID == displayID; });
}

std::vector<VirtualScreen> virtualScreens() {
  std::lock_guard lock(registryMutex());
  // A copy, so callers can walk it without the lock; its shared pointers keep the streams alive
  // even if a screen is unregistered meanwhile.
  return registry();
}

void setCurrentDesktopCapture(std::weak_ptr<PortalCapture> capture) {
  std::lock_guard lock(registryMutex());
  desktopSlot() = std::move(capture);
}

std::shared_ptr<PortalCapture> currentDesktopCapture() {
  std::lock_guard lock(registryMutex());
  return desktopSlot().lock();
}

}  // namespace pivra::wayland
