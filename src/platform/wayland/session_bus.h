#pragma once
// A connection to the desktop session's D-Bus (the portals, the compositor), driven on a serial
// queue of its own: every sd-bus call runs there, incoming signals are read there and their
// handlers run there. Callable from any thread; call() from inside a signal handler runs inline.

#include <systemd/sd-bus.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "platform/dispatch/dispatch.h"
#include "platform/wayland/dbus_value.h"

namespace pivra::wayland {

struct DbusReply {
  bool ok = false;
  std::string errorName;     // set when !ok
  std::string errorMessage;  // likewise
  DbusArray values;
};

class SessionBus : public std::enable_shared_from_this<SessionBus> {
 public:
  // `address` empty: $DBUS_SESSION_BUS_ADDRESS (else $XDG_RUNTIME_DIR/bus). Null without a bus.
  static std::shared_ptr<SessionBus> open(const std::string& address = {});
  ~SessionBus();
  SessionBus(const SessionBus&) = delete;
  SessionBus& operator=(const SessionBus&) = delete;

  using Append = std::function<int(sd_bus_message*)>;
  // A method call, waited for up to `timeout`.
  DbusReply call(const std::string& destination, const std::string& path, const std::string& interface,
                 const std::string& member, const Append& append = {},
                 std::chrono::milliseconds timeout = std::chrono::seconds(5));
  // The same, with the raw reply handed to `read` on the bus queue (descriptors live only there).
  DbusReply callRaw(const std::string& destination, const std::string& path, const std::string& interface,
                    const std::string& member, const Append& append,
                    const std::function<void(sd_bus_message*)>& read,
                    std::chrono::milliseconds timeout = std::chrono::seconds(5));
  // A property read through org.freedesktop.DBus.Properties.Get; null value when it fails.
  DbusValue property(const std::string& destination, const std::string& path, const std::string& interface,
                     const std::string& name);

  // `sender` is the unique name that sent the signal: check it, anyone on the bus may emit.
  using SignalHandler = std::function<void(const std::string& sender, const DbusArray& values)>;
  // Subscribes to a signal; empty strings match anything. The subscription ends with the token.
  std::shared_ptr<void> matchSignal(const std::string& sender, const std::string& path, const std::string& interface,
                                    const std::string& member, SignalHandler handler);

  // The unique name that owns a well-known name now; empty when none does.
  std::string nameOwner(const std::string& name);
  // Our unique name (":1.42").
  const std::string& uniqueName() const { return uniqueName_; }
  const dispatch::QueuePtr& queue() const { return queue_; }

  // Internal.
  struct Match;
  SessionBus(sd_bus* bus, dispatch::QueuePtr queue);
  void process();

 private:
  sd_bus* bus_ = nullptr;
  dispatch::QueuePtr queue_;
  dispatch::IoSourcePtr source_;
  std::string uniqueName_;
};
using SessionBusPtr = std::shared_ptr<SessionBus>;

}  // namespace pivra::wayland
