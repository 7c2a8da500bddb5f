/*
 * Runs one sd-bus connection behind a serial queue, so that callers on several threads can share
 * it. open() connects and watches the socket; when it turns readable, process() lets sd-bus
 * dispatch messages, and onSignal hands a matching one to the handler kept in its Match. Calls
 * block their caller while request and reply are handled on the queue, then schedule process() for
 * signals that came in meanwhile. The socket handler and that scheduled work hold the bus weakly,
 * so neither keeps the connection open.
 */
#include "platform/wayland/session_bus.h"

#include <cstdlib>

#include "platform/log/log.h"
#include "platform/workspace/session_bus_connect.h"

namespace pivra::wayland {

// sd-bus holds a bare pointer to this object as userdata. While the bus lives, the destructor
// waits on its queue until the slot is released, and only then is the handler destroyed, so no
// signal reaches a half-destroyed Match.
struct SessionBus::Match {
  sd_bus_slot* slot = nullptr;
  SignalHandler handler;
  std::weak_ptr<SessionBus> bus;
  ~Match() {
    auto b = bus.lock();
    if (!b) return;
    sd_bus_slot* s = slot;
    // sd-bus is not thread-safe: the slot goes on the bus queue.
    b->queue()->sync([s] { sd_bus_slot_unref(s); });
  }
};

namespace {

int onSignal(sd_bus_message* m, void* userdata, sd_bus_error*) {
  auto* match = static_cast<SessionBus::Match*>(userdata);
  if (!match->handler) return 0;
  auto values = readDbusValues(m);
  if (!values) return 0;
  const char* sender = sd_bus_message_get_sender(m);
  match->handler(sender ? sender : "", *values);
  // Zero leaves the message to sd-bus's other matches as well.
  return 0;
}

// Empty parts are left out: sender ":1.42" and member "Response" alone give
// type='signal',sender=':1.42',member='Response'.
std::string matchRule(const std::string& sender, const std::string& path, const std::string& interface,
                      const std::string& member) {
  std::string rule = "type='signal'";
  if (!sender.empty()) rule += ",sender='" + sender + "'";
  if (!path.empty()) rule += ",path='" + path + "'";
  if (!interface.empty()) rule += ",interface='" + interface + "'";
  if (!member.empty()) rule += ",member='" + member + "'";
  return rule;
}

}  // namespace

std::shared_ptr<SessionBus> SessionBus::open(const std::string& address) {
  int r = 0;
  sd_bus* bus = workspace::openSessionBus(address, &r);
  if (!bus) {
    LOG_INFO("no session bus ({})", r);
    return nullptr;
  }
  auto self = std::make_shared<SessionBus>(bus, dispatch::createSerialQueue("wayland.bus"));
  // The bus owns the source and the source owns this handler, so a strong pointer here would be a
  // cycle.
  std::weak_ptr<SessionBus> weak = self;
  self->source_ = dispatch::createIoSource(sd_bus_get_fd(bus), dispatch::IoDirection::Read, self->queue_);
  self->source_->setEventHandler([weak] {
    if (auto s = weak.lock()) s->process();
  });
  self->source_->resume();
  return self;
}

SessionBus::SessionBus(sd_bus* bus, dispatch::QueuePtr queue) : bus_(bus), queue_(std::move(queue)) {
  const char* name = nullptr;
  if (sd_bus_get_unique_name(bus_, &name) >= 0 && name) uniqueName_ = name;
}

SessionBus::~SessionBus() {
  if (source_) source_->cancel();
  sd_bus* b = bus_;
  auto q = queue_;
  // The last reference may be the one a handler on the queue took with lock(). Then we are already
  // on the queue and close at once instead of waiting for it.
  if (q->isCurrent()) {
    sd_bus_flush_close_unref(b);
  } else {
    q->sync([b] { sd_bus_flush_close_unref(b); });
  }
}

void SessionBus::process() {
  // Bounded, so one busy bus cannot hold the queue for ever.
  for (int i = 0; i < 256; ++i) {
    if (sd_bus_process(bus_, nullptr) <= 0) break;
  }
}

DbusReply SessionBus::callRaw(const std::string& destination, const std::string& path, const std::string& interface,
                              const std::string& member, const Append& append,
                              const std::function<void(sd_bus_message*)>& read, std::chrono::milliseconds timeout) {
  DbusReply out;
  // The caller waits here, which is what makes capturing its locals by reference valid. Signal
  // handlers share this queue, so none runs before the reply or the time-out.
  queue_->sync([&] {
    sd_bus_message* m = nullptr;
    int r = sd_bus_message_new_method_call(bus_, &m, destination.c_str(), path.c_str(), interface.c_str(),
                                           member.c_str());
    if (r >= 0 && append) r = append(m);
    if (r < 0) {
      out.errorName = "pivra.Error.Append";
      out.errorMessage = std::to_string(r);
      sd_bus_message_unref(m);
      return;
    }
    sd_bus_error error = SD_BUS_ERROR_NULL;
    sd_bus_message* reply = nullptr;
    r = sd_bus_call(bus_, m, uint64_t(std::chrono::duration_cast<std::chrono::microseconds>(timeout).count()), &error,
                    &reply);
    sd_bus_message_unref(m);
    if (r < 0) {
      out.errorName = error.name ? error.name : "pivra.Error.Call";
      out.errorMessage = error.message ? error.message : std::to_string(r);
      sd_bus_error_free(&error);
    } else {
      out.ok = true;
      if (read) read(reply);
      // `read` may have moved the read position, so the values are parsed from the start again.
      if (sd_bus_message_rewind(reply, 1) >= 0) {
        if (auto v = readDbusValues(reply)) out.values = std::move(*v);
      }
      sd_bus_message_unref(reply);
    }
    // Signals read while we waited for the reply sit in sd-bus's queue.
    std::weak_ptr<SessionBus> weak = weak_from_this();
    // Those signals no longer make the socket readable, so the I/O source would not report them.
    queue_->async([weak] {
      if (auto s = weak.lock()) s->process();
    });
  });
  return out;
}

DbusReply SessionBus::call(const std::string& destination, const std::string& path, const std::string& interface,
                           const std::string& member, const Append& append, std::chrono::milliseconds timeout) {
  return callRaw(destination, path, interface, member, append, {}, timeout);
}

DbusValue SessionBus::property(const std::string& destination, const std::string& path, const std::string& interface,
                               const std::string& name) {
  auto r = call(destination, path, "org.freedesktop.DBus.Properties", "Get", [&](sd_bus_message* m) {
    return sd_bus_message_append(m, "ss", interface.c_str(), name.c_str());
  });
  if (!r.ok || r.values.empty()) return {};
  return r.values.front();
}

std::string SessionBus::nameOwner(const std::string& name) {
  auto r = call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "GetNameOwner",
                [&](sd_bus_message* m) { return sd_bus_message_append(m, "s", name.c_str()); });
  // The bus answers an unowned name with an error, so that case and a failed call both give an
  // empty string.
  if (!r.ok || r.values.empty()) return {};
  return r.values.front().string().value_or("");
}

std::shared_ptr<void> SessionBus::matchSignal(const std::string& sender, const std::string& path,
                                              const std::string& interface, const std::string& member,
                                              SignalHandler handler) {
  auto match = std::make_shared<Match>();
  match->handler = std::move(handler);
  match->bus = weak_from_this();
  const std::string rule = matchRule(sender, path, interface, member);
  int r = -1;
  // sd_bus_add_match waits for the bus to accept the rule, so a caller that subscribes first and
  // then makes its request cannot miss the signal.
  queue_->sync([&] { r = sd_bus_add_match(bus_, &match->slot, rule.c_str(), onSignal, match.get()); });
  if (r < 0) {
    LOG_INFO("cannot subscribe to {} ({})", rule, r);
    // There is no slot to release, so the destructor need not visit the queue.
    match->bus.reset();
    return nullptr;
  }
  return match;
}

}  // namespace pivra::wayland
