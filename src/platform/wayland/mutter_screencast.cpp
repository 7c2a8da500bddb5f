/*
 * Drives one screen-cast session over the session bus: create it, record a virtual or an existing
 * monitor, then start it or wait for another party to do so, and read the stream's details. The
 * PipeWire node number arrives by signal, so the bus callback stores it under the mutex and wakes
 * whoever waits on the condition variable. Recording has to come before starting, because it sets
 * up the subscription that catches this signal. Stopping ends the session once, however often it
 * is asked for.
 */
#include "platform/wayland/mutter_screencast.h"

#include "platform/log/log.h"

namespace pivra::wayland {

namespace {
constexpr const char* kScreenCastPath = "/org/gnome/Mutter/ScreenCast";
constexpr const char* kScreenCastIface = "org.gnome.Mutter.ScreenCast";
constexpr const char* kSessionIface = "org.gnome.Mutter.ScreenCast.Session";
constexpr const char* kStreamIface = "org.gnome.Mutter.ScreenCast.Stream";
}  // namespace

bool mutterScreenCastAvailable(SessionBus& bus) {
  // An answer that holds no integer counts as version 0, which means not available.
  return bus.property(kMutterScreenCastName, kScreenCastPath, kScreenCastIface, "Version").integer().value_or(0) > 0;
}

std::unique_ptr<MutterScreenCastSession> MutterScreenCastSession::create(SessionBusPtr bus,
                                                                         const std::string& remoteDesktopSessionId,
                                                                         bool disableAnimations) {
  if (!bus) return nullptr;
  auto r = bus->call(kMutterScreenCastName, kScreenCastPath, kScreenCastIface, "CreateSession", [&](sd_bus_message* m) {
    std::vector<DbusOption> props;
    if (!remoteDesktopSessionId.empty()) props.push_back({"remote-desktop-session-id", remoteDesktopSessionId});
    if (disableAnimations) props.push_back({"disable-animations", true});
    // With neither option set this still appends an empty dictionary, which the method's signature
    // calls for.
    return appendOptions(m, props);
  });
  if (!r.ok || r.values.empty() || !r.values[0].string()) {
    LOG_INFO("the compositor's screen cast refused a session: {} {}", r.errorName, r.errorMessage);
    return nullptr;
  }
  // The constructor is private, so std::make_unique could not reach it.
  return std::unique_ptr<MutterScreenCastSession>(new MutterScreenCastSession(std::move(bus), *r.values[0].string()));
}

MutterScreenCastSession::MutterScreenCastSession(SessionBusPtr bus, std::string path)
    : bus_(std::move(bus)), path_(std::move(path)) {
  // Signals carry their sender's unique bus name, not the well-known one, so the unique name is
  // kept for the comparison in record().
  owner_ = bus_->nameOwner(kMutterScreenCastName);
}

MutterScreenCastSession::~MutterScreenCastSession() { stop(); }

bool MutterScreenCastSession::record(const std::string& method, const std::string& connector, uint32_t cursorMode,
                                     bool virtualMonitor) {
  auto r = bus_->call(kMutterScreenCastName, path_, kSessionIface, method, [&](sd_bus_message* m) {
    int rr = 0;
    // RecordMonitor takes the connector before its options; RecordVirtual takes the options alone.
    if (!virtualMonitor) rr = sd_bus_message_append(m, "s", connector.c_str());
    if (rr >= 0) rr = appendOptions(m, {{"cursor-mode", cursorMode}});
    return rr;
  });
  if (!r.ok || r.values.empty() || !r.values[0].string()) {
    LOG_INFO("the compositor refused {}: {} {}", method, r.errorName, r.errorMessage);
    return false;
  }
  streamPath_ = *r.values[0].string();
  // Subscribed before the session starts: a node announced earlier than the match would go
  // unheard, and the wait would run into its timeout.
  nodeMatch_ = bus_->matchSignal("", streamPath_, kStreamIface, "PipeWireStreamAdded",
                                 [this](const std::string& from, const DbusArray& v) {
                                   // Ignores a signal from any other sender, or one without a
                                   // value.
                                   if (from != owner_ || v.empty()) return;
                                   {
                                     std::lock_guard lock(m_);
                                     // Anything but an integer becomes 0, which waitForNode()
                                     // reads as no node yet.
                                     nodeId_ = uint32_t(v[0].integer().value_or(0));
                                   }
                                   cv_.notify_all();
                                 });
  return nodeMatch_ != nullptr;
}

bool MutterScreenCastSession::recordVirtual(uint32_t cursorMode) { return record("RecordVirtual", {}, cursorMode, true); }

bool MutterScreenCastSession::recordMonitor(const std::string& connector, uint32_t cursorMode) {
  return record("RecordMonitor", connector, cursorMode, false);
}

// A refused call returns at once; otherwise the timeout counts from the reply to Start, so the
// whole call can take longer than the timeout.
bool MutterScreenCastSession::start(std::chrono::milliseconds timeout) {
  auto r = bus_->call(kMutterScreenCastName, path_, kSessionIface, "Start");
  if (!r.ok) {
    LOG_INFO("the compositor's screen cast did not start: {} {}", r.errorName, r.errorMessage);
    return false;
  }
  return waitForNode(timeout);
}

bool MutterScreenCastSession::waitForNode(std::chrono::milliseconds timeout) {
  std::unique_lock lock(m_);
  // The condition is tested before sleeping, so a node that came before this call is found at
  // once. The number is not cleared, so later calls succeed at once too.
  return cv_.wait_for(lock, timeout, [&] { return nodeId_ != 0; });
}

MutterStreamInfo MutterScreenCastSession::stream() {
  MutterStreamInfo out;
  out.path = streamPath_;
  {
    // Held for the number alone: the signal handler needs the same mutex and should not have to
    // wait for the bus call below.
    std::lock_guard lock(m_);
    out.nodeId = nodeId_;
  }
  if (streamPath_.empty()) return out;
  DbusValue params = bus_->property(kMutterScreenCastName, streamPath_, kStreamIface, "Parameters");
  // hasPosition tells a stream placed at 0,0 from one whose place is not known. Without the
  // property the defaults stay.
  if (const DbusValue* pos = params.get("position"); pos && pos->at(0) && pos->at(1)) {
    out.hasPosition = true;
    out.x = int32_t(pos->at(0)->integer().value_or(0));
    out.y = int32_t(pos->at(1)->integer().value_or(0));
  }
  if (const DbusValue* size = params.get("size"); size && size->at(0) && size->at(1)) {
    out.width = int32_t(size->at(0)->integer().value_or(0));
    out.height = int32_t(size->at(1)->integer().value_or(0));
  }
  return out;
}

void MutterScreenCastSession::stop() {
  {
    std::lock_guard lock(m_);
    // The destructor calls stop() as well, so after an explicit stop this keeps a second Stop from
    // being sent.
    if (stopped_) return;
    stopped_ = true;
  }
  // The subscription goes first, as its handler refers to this object.
  nodeMatch_.reset();
  bus_->call(kMutterScreenCastName, path_, kSessionIface, "Stop");
}

}  // namespace pivra::wayland
