/*
 * Runs a session with the desktop portal over the session bus, from creation through the user's
 * dialog to the PipeWire descriptor and, for remote desktop, pointer events. start() takes the
 * steps in a fixed order, and those the portal answers by signal go through request(), which
 * blocks until the signal, a time-out or cancel(). m_ guards the answers and the closed handler,
 * while closeMutex_ keeps the session path in place during a pointer call. The parent window and
 * the dialog observers are shared by the whole process, each behind its own mutex.
 */
#include "platform/wayland/portal_session.h"

#include <fcntl.h>
#include <unistd.h>

#include <cinttypes>
#include <cstdio>
#include <random>

#include "platform/log/log.h"

namespace pivra::wayland {

namespace {

constexpr const char* kScreenCast = "org.freedesktop.portal.ScreenCast";
constexpr const char* kRemoteDesktop = "org.freedesktop.portal.RemoteDesktop";
// Limits a bus call and, separately, the wait for its answer in steps that need no user. Such a
// step can therefore take about 20 seconds: 10 for the call, then 10 for the signal.
constexpr auto kPortalCallTimeout = std::chrono::seconds(10);

// A value that is not an integer becomes 0, which the callers treat as absent or as no bits set.
uint32_t u32(const DbusValue& v) { return uint32_t(v.integer().value_or(0)); }

// Each entry is a node id followed by a property map. For example (42, {position: (1920, 0), size:
// (2560, 1440)}) gives nodeId 42, x 1920, y 0, width 2560 and height 1440. An entry without an
// integer node id is skipped, since there would be nothing to connect to; missing properties leave
// the defaults.
std::vector<PortalStream> parseStreams(const DbusValue* streams) {
  std::vector<PortalStream> out;
  if (!streams || !streams->array()) return out;
  for (const auto& s : *streams->array()) {
    const DbusValue* node = s.at(0);
    const DbusValue* props = s.at(1);
    if (!node || !node->integer()) continue;
    PortalStream ps;
    ps.nodeId = u32(*node);
    if (props) {
      if (const DbusValue* pos = props->get("position")) {
        // Both coordinates must be there before hasPosition is set, because the pointer injector
        // subtracts them from root coordinates.
        if (pos->at(0) && pos->at(1)) {
          ps.hasPosition = true;
          ps.x = int32_t(pos->at(0)->integer().value_or(0));
          ps.y = int32_t(pos->at(1)->integer().value_or(0));
        }
      }
      if (const DbusValue* size = props->get("size")) {
        if (size->at(0) && size->at(1)) {
          ps.width = int32_t(size->at(0)->integer().value_or(0));
          ps.height = int32_t(size->at(1)->integer().value_or(0));
        }
      }
      if (const DbusValue* t = props->get("source_type")) ps.sourceType = u32(*t);
    }
    out.push_back(ps);
  }
  return out;
}

}  // namespace

// Version 0 stands for an interface that is not offered, and its other properties are then not
// asked for.
PortalCapabilities queryPortalCapabilities(SessionBus& bus) {
  PortalCapabilities c;
  c.screenCastVersion = u32(bus.property(kPortalName, kPortalPath, kScreenCast, "version"));
  if (c.screenCastVersion > 0) {
    c.sourceTypes = u32(bus.property(kPortalName, kPortalPath, kScreenCast, "AvailableSourceTypes"));
    c.cursorModes = u32(bus.property(kPortalName, kPortalPath, kScreenCast, "AvailableCursorModes"));
  }
  c.remoteDesktopVersion = u32(bus.property(kPortalName, kPortalPath, kRemoteDesktop, "version"));
  if (c.remoteDesktopVersion > 0)
    c.deviceTypes = u32(bus.property(kPortalName, kPortalPath, kRemoteDesktop, "AvailableDeviceTypes"));
  return c;
}

namespace {

// A static inside a function is built at its first use, so callers do not depend on the order in
// which globals are initialised.
std::mutex& parentWindowMutex() {
  static std::mutex m;
  return m;
}
std::string& parentWindowHandle() {
  static std::string handle;
  return handle;
}

}  // namespace

// start() reads the handle just before it opens the dialog, so a change made later counts for the
// next dialog.
void setPortalParentWindow(std::string handle) {
  std::lock_guard lock(parentWindowMutex());
  parentWindowHandle() = std::move(handle);
}

std::string portalParentWindow() {
  std::lock_guard lock(parentWindowMutex());
  return parentWindowHandle();
}

namespace {

std::mutex& dialogObserversMutex() {
  static std::mutex m;
  return m;
}
std::vector<std::pair<uint64_t, std::function<void(bool)>>>& dialogObservers() {
  static std::vector<std::pair<uint64_t, std::function<void(bool)>>> observers;
  return observers;
}

// The observers are copied under the lock and called without it, so an observer may add or remove
// observers without a deadlock. One that is removed meanwhile may still get the call already under
// way.
void tellDialogObservers(bool open) {
  std::vector<std::function<void(bool)>> copy;
  {
    std::lock_guard lock(dialogObserversMutex());
    for (const auto& [id, o] : dialogObservers()) copy.push_back(o);
  }
  for (const auto& o : copy)
    if (o) o(open);
}

}  // namespace

// Ids start at 1 and are not reused, and the counter is guarded by the same mutex as the list.
uint64_t addPortalDialogObserver(std::function<void(bool open)> observer) {
  static uint64_t next = 0;
  std::lock_guard lock(dialogObserversMutex());
  dialogObservers().emplace_back(++next, std::move(observer));
  return next;
}

void removePortalDialogObserver(uint64_t id) {
  std::lock_guard lock(dialogObserversMutex());
  std::erase_if(dialogObservers(), [id](const auto& entry) { return entry.first == id; });
}

// The portal expects the X11 window id in hexadecimal after the prefix: 255 gives "x11:ff". The
// longest result is 4 + 16 characters and the terminator, which fits in the 32 bytes.
std::string x11ParentWindowHandle(uint64_t windowId) {
  char text[32];
  std::snprintf(text, sizeof text, "x11:%" PRIx64, windowId);
  return text;
}

PortalSession::PortalSession(SessionBusPtr bus) : bus_(std::move(bus)) {}

// cancel() comes first so that a request still waiting wakes up. Neither call waits for start() to
// return, so the owner must not destroy the session while another thread is inside it.
PortalSession::~PortalSession() {
  cancel();
  close();
}

// The token becomes the last element of an object path, so it holds just letters, digits and an
// underscore. The counter keeps tokens of this process apart even when the random parts are equal.
std::string PortalSession::newToken() {
  static std::atomic<uint32_t> counter{0};
  std::random_device rd;
  return "pivra" + std::to_string(rd() & 0xFFFFFF) + "_" + std::to_string(++counter);
}

void PortalSession::cancel() {
  {
    // The flag is set under the lock although it is atomic: otherwise the notification could fall
    // between a waiter's check and its sleep and be lost. No method here clears it, so later
    // requests give up as well, unless their answer is already in.
    std::lock_guard lock(m_);
    cancelled_ = true;
  }
  cv_.notify_all();
}

// `append` must send the token it is given as handle_token, because the portal derives the
// request's path from it. An answer with a non-zero code is still returned, for the caller to
// judge; nullopt means that there was no answer, and `error` then says why.
std::optional<PortalSession::Response> PortalSession::request(
    const std::string& interface, const std::string& method,
    const std::function<int(sd_bus_message*, const std::string& token)>& append, std::chrono::milliseconds timeout,
    std::string& error) {
  const std::string token = newToken();
  // The portal's rule for the path drops the colon of the unique name and turns dots into
  // underscores: ":1.42" becomes "1_42", giving ".../request/1_42/<token>".
  std::string sender = bus_->uniqueName();
  if (!sender.empty() && sender[0] == ':') sender.erase(0, 1);
  for (char& c : sender)
    if (c == '.') c = '_';
  const std::string path = std::string(kPortalPath) + "/request/" + sender + "/" + token;

  // Shared with the signal handler, so that the storage lives as long as either side uses it.
  auto response = std::make_shared<Response>();
  // Subscribed before the call: the answer may come before the call returns.
  auto match = bus_->matchSignal("", path, "org.freedesktop.portal.Request", "Response",
                                 [this, response, owner = portalOwner_](const std::string& from, const DbusArray& v) {
                                   // Only the portal's own connection may answer; a signal from
                                   // another sender is ignored. Code and results are filled in
                                   // under m_, so the waiter sees them complete.
                                   if (from != owner || v.size() < 2) return;
                                   {
                                     std::lock_guard lock(m_);
                                     response->arrived = true;
                                     response->code = u32(v[0]);
                                     response->results = v[1];
                                   }
                                   cv_.notify_all();
                                 });
  if (!match) {
    error = "cannot subscribe to the portal's answer";
    return std::nullopt;
  }
  auto reply = bus_->call(
      kPortalName, kPortalPath, interface, method, [&](sd_bus_message* m) { return append(m, token); },
      kPortalCallTimeout);
  if (!reply.ok) {
    error = method + ": " + reply.errorName + " " + reply.errorMessage;
    return std::nullopt;
  }
  std::unique_lock lock(m_);
  // An answer wins over a cancellation when both are there. Without an answer, true means
  // cancelled and false means that the time ran out.
  const bool ended = cv_.wait_for(lock, timeout, [&] { return response->arrived || cancelled_.load(); });
  if (response->arrived) return *response;
  // The lock is released before the bus call, which may take a second, so that cancel() and the
  // signal handlers are not held up.
  lock.unlock();
  // A question given up goes from the screen with its request (its dialog among them).
  bus_->call(kPortalName, path, "org.freedesktop.portal.Request", "Close", {}, std::chrono::seconds(1));
  error = method + (ended ? ": cancelled" : ": no answer in time");
  return std::nullopt;
}

// Blocks until the session runs or a step fails; a failed step fills in `error` and returns. A
// session already created then stays open until close() or the destructor ends it.
PortalStartResult PortalSession::start(const PortalOptions& o, std::chrono::milliseconds userTimeout) {
  PortalStartResult out;
  remoteDesktop_ = o.remoteDesktop;
  // The unique name behind the well-known one is kept because signals carry the unique name as
  // their sender.
  portalOwner_ = bus_->nameOwner(kPortalName);
  if (portalOwner_.empty()) {
    out.error = "no desktop portal on the session bus";
    return out;
  }
  const char* iface = o.remoteDesktop ? kRemoteDesktop : kScreenCast;
  const std::string sessionToken = newToken();
  auto created = request(
      iface, "CreateSession",
      [&](sd_bus_message* m, const std::string& token) {
        return appendOptions(m, {{"handle_token", token}, {"session_handle_token", sessionToken}});
      },
      kPortalCallTimeout, out.error);
  if (!created) return out;
  if (created->code != 0) {
    out.error = "CreateSession refused (" + std::to_string(created->code) + ")";
    return out;
  }
  const DbusValue* handle = created->results.get("session_handle");
  sessionPath_ = handle ? handle->string().value_or("") : "";
  if (sessionPath_.empty()) {
    out.error = "CreateSession gave no session";
    return out;
  }
  // The path is known only from the CreateSession answer, so the subscription cannot come earlier.
  closedMatch_ = bus_->matchSignal("", sessionPath_, "org.freedesktop.portal.Session", "Closed",
                                   [this, owner = portalOwner_](const std::string& from, const DbusArray&) {
                                     if (from != owner) return;
                                     // From here on the pointer methods refuse. The path is kept,
                                     // so close() still has a session to close.
                                     started_ = false;
                                     std::function<void()> h;
                                     {
                                       std::lock_guard lock(m_);
                                       // Copied under the lock and run outside it, so the handler
                                       // may itself call cancel() or setClosedHandler().
                                       h = closedHandler_;
                                     }
                                     if (h) h();
                                   });

  // Code 1 is the user's refusal and gets its own outcome, so callers can tell it from a failure.
  // Another non-zero code, say 2, gives "Start failed (2)".
  auto answered = [&](const std::optional<Response>& r, const char* what) {
    if (!r) return false;
    if (r->code == 1) {
      out.outcome = PortalStartResult::Outcome::Cancelled;
      out.error = std::string(what) + ": the user cancelled";
      return false;
    }
    if (r->code != 0) {
      out.error = std::string(what) + " failed (" + std::to_string(r->code) + ")";
      return false;
    }
    return true;
  };

  if (o.remoteDesktop) {
    auto r = request(
        kRemoteDesktop, "SelectDevices",
        [&](sd_bus_message* m, const std::string& token) {
          int rr = sd_bus_message_append(m, "o", sessionPath_.c_str());
          if (rr >= 0) rr = appendOptions(m, {{"handle_token", token}, {"types", o.devices}});
          return rr;
        },
        kPortalCallTimeout, out.error);
    if (!answered(r, "SelectDevices")) return out;
  }
  // With no source types the session carries input alone: no source is selected here and no
  // PipeWire remote is opened below. For remote desktop too, sources are selected through the
  // screen cast interface, on the same session.
  if (o.sourceTypes) {
    auto r = request(
        kScreenCast, "SelectSources",
        [&](sd_bus_message* m, const std::string& token) {
          std::vector<DbusOption> opts{{"handle_token", token},
                                       {"types", o.sourceTypes},
                                       {"multiple", false},
                                       {"cursor_mode", o.cursorMode}};
          // Keeping and restoring a choice is asked for plain screen casts only.
          if (!o.remoteDesktop && o.persistMode) opts.push_back({"persist_mode", o.persistMode});
          if (!o.remoteDesktop && !o.restoreToken.empty()) opts.push_back({"restore_token", o.restoreToken});
          int rr = sd_bus_message_append(m, "o", sessionPath_.c_str());
          if (rr >= 0) rr = appendOptions(m, opts);
          return rr;
        },
        kPortalCallTimeout, out.error);
    if (!answered(r, "SelectSources")) return out;
  }
  // The system's dialog asks on behalf of the program's window, attached to it.
  const std::string parent = portalParentWindow();
  LOG_INFO("the desktop's share dialog belongs to window \"{}\"", parent);
  tellDialogObservers(true);
  // This step waits for a person, hence the caller's time-out instead of the short one. request()
  // returns on refusal, cancellation and time-out alike, so the observers are told of the dialog's
  // end in each case.
  auto r = request(
      iface, "Start",
      [&](sd_bus_message* m, const std::string& token) {
        int rr = sd_bus_message_append(m, "os", sessionPath_.c_str(), parent.c_str());
        if (rr >= 0) rr = appendOptions(m, {{"handle_token", token}});
        return rr;
      },
      userTimeout, out.error);
  tellDialogObservers(false);
  if (!answered(r, "Start")) return out;
  out.streams = parseStreams(r->results.get("streams"));
  // What the user granted, which can be less than what was asked for; the pointer injector checks
  // its bit before it sends events.
  if (const DbusValue* d = r->results.get("devices")) out.devices = u32(*d);
  if (const DbusValue* t = r->results.get("restore_token")) {
    if (auto s = t->string(); s && !s->empty()) out.restoreToken = *s;
  }
  if (o.sourceTypes) {
    if (out.streams.empty()) {
      out.error = "Start gave no stream";
      return out;
    }
    int fd = -1;
    // This method hands over the descriptor in its direct reply, without a request object, so it
    // does not go through request().
    auto pw = bus_->callRaw(
        kPortalName, kPortalPath, kScreenCast, "OpenPipeWireRemote",
        [&](sd_bus_message* m) {
          int rr = sd_bus_message_append(m, "o", sessionPath_.c_str());
          if (rr >= 0) rr = appendOptions(m, {});
          return rr;
        },
        [&](sd_bus_message* reply) {
          int received = -1;
          // The descriptor read belongs to the message and is closed with it, so a duplicate is
          // kept. It is numbered 3 or higher, clear of the standard streams, and is not inherited
          // across exec. The caller owns it through pipewireFd.
          if (sd_bus_message_read(reply, "h", &received) >= 0 && received >= 0)
            fd = ::fcntl(received, F_DUPFD_CLOEXEC, 3);
        });
    if (!pw.ok || fd < 0) {
      out.error = "OpenPipeWireRemote: " + pw.errorName + " " + pw.errorMessage;
      return out;
    }
    out.pipewireFd = fd;
  }
  started_ = true;
  out.outcome = PortalStartResult::Outcome::Started;
  return out;
}

void PortalSession::close() {
  std::lock_guard lock(closeMutex_);
  std::string path;
  // Taking the path out makes a second close() do nothing on the bus.
  std::swap(path, sessionPath_);
  started_ = false;
  // Dropped before the Close call, so that ending the session ourselves does not run the closed
  // handler.
  closedMatch_.reset();
  if (path.empty()) return;
  bus_->call(kPortalName, path, "org.freedesktop.portal.Session", "Close");
}

void PortalSession::setClosedHandler(std::function<void()> handler) {
  std::lock_guard lock(m_);
  closedHandler_ = std::move(handler);
}

// Coordinates are relative to the stream, not to the desktop. The lock is held during the call, so
// close() waits for it and cannot take the path away in between. False comes back before start()
// has succeeded, after the session ended, and for a plain screen cast.
bool PortalSession::notifyPointerMotionAbsolute(uint32_t stream, double x, double y) {
  std::lock_guard lock(closeMutex_);
  if (!started_.load() || !remoteDesktop_) return false;
  auto r = bus_->call(kPortalName, kPortalPath, kRemoteDesktop, "NotifyPointerMotionAbsolute", [&](sd_bus_message* m) {
    int rr = sd_bus_message_append(m, "o", sessionPath_.c_str());
    // The method's signature wants the options, even empty, between the session and the arguments.
    if (rr >= 0) rr = appendOptions(m, {});
    if (rr >= 0) rr = sd_bus_message_append(m, "udd", stream, x, y);
    return rr;
  });
  if (!r.ok) LOG_INFO("pointer motion refused: {} {}", r.errorName, r.errorMessage);
  return r.ok;
}

// Works under the same conditions as the motion call. The state is sent as 1 for pressed and 0 for
// released, and a press needs its own release call.
bool PortalSession::notifyPointerButton(int32_t button, bool pressed) {
  std::lock_guard lock(closeMutex_);
  if (!started_.load() || !remoteDesktop_) return false;
  auto r = bus_->call(kPortalName, kPortalPath, kRemoteDesktop, "NotifyPointerButton", [&](sd_bus_message* m) {
    int rr = sd_bus_message_append(m, "o", sessionPath_.c_str());
    if (rr >= 0) rr = appendOptions(m, {});
    if (rr >= 0) rr = sd_bus_message_append(m, "iu", button, uint32_t(pressed ? 1 : 0));
    return rr;
  });
  if (!r.ok) LOG_INFO("pointer button refused: {} {}", r.errorName, r.errorMessage);
  return r.ok;
}

}  // namespace pivra::wayland
