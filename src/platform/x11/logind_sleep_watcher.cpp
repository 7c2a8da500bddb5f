/*
 * Opens a system bus connection, subscribes to the sleep signal and pumps the connection from a
 * read source on the main queue, so the handler runs there. The connection, its match slot and the
 * handler live in one shared State. Event blocks hold it weakly, while the watcher and the
 * source's cancel handler hold it strongly.
 */
#include "platform/x11/logind_sleep_watcher.h"

#include <systemd/sd-bus.h>

#include "platform/dispatch/dispatch.h"
#include "platform/log/log.h"

namespace pivra::x11 {

namespace {

struct State {
  sd_bus* bus = nullptr;
  sd_bus_slot* slot = nullptr;
  std::function<void(bool)> handler;
  ~State() {
    // The slot goes before the bus connection it was registered on. Both calls accept null, so a
    // State whose setup failed halfway is released the same way.
    sd_bus_slot_unref(slot);
    sd_bus_flush_close_unref(bus);
  }
  void process() {
    // One sd_bus_process call handles at most one message, so this repeats until it returns 0
    // (nothing left) or an error. The limit of 64 keeps a busy bus from holding the main queue.
    for (int i = 0; i < 64; ++i) {
      int r = sd_bus_process(bus, nullptr);
      if (r <= 0) break;
    }
  }
};

int onPrepareForSleep(sd_bus_message* m, void* userdata, sd_bus_error*) {
  auto* st = static_cast<State*>(userdata);
  // sd-bus stores a "b" value in an int, so a bool here would be overrun.
  int sleeping = 0;
  if (sd_bus_message_read(m, "b", &sleeping) < 0) return 0;
  LOG_INFO("logind PrepareForSleep({})", sleeping ? "true" : "false");
  if (st->handler) st->handler(sleeping != 0);
  return 0;
}

class LogindSleepWatcher : public SleepWatcher {
 public:
  explicit LogindSleepWatcher(std::shared_ptr<State> st) : st_(std::move(st)) {
    source_ = dispatch::createIoSource(sd_bus_get_fd(st_->bus), dispatch::IoDirection::Read, dispatch::mainQueue());
    std::weak_ptr<State> weak = st_;
    source_->setEventHandler([weak] {
      if (auto s = weak.lock()) s->process();
    });
    // The bus owns the descriptor the source watches; this reference keeps it open until the
    // cancel handler has run.
    auto keep = st_;
    source_->setCancelHandler([keep]() mutable { keep.reset(); });
    source_->resume();
    // Messages read while the match was being added sit in sd-bus's buffer already.
    dispatch::mainQueue()->async([weak] {
      if (auto s = weak.lock()) s->process();
    });
  }
  ~LogindSleepWatcher() override {
    // Cleared first, because the State can outlive the watcher until cancellation completes and
    // must not call the handler by then.
    st_->handler = nullptr;
    source_->cancel();
  }

 private:
  std::shared_ptr<State> st_;
  dispatch::IoSourcePtr source_;
};

}  // namespace

std::unique_ptr<SleepWatcher> watchLogindSleep(std::function<void(bool)> handler, const std::string& busAddress) {
  auto st = std::make_shared<State>();
  int r;
  if (busAddress.empty()) {
    r = sd_bus_open_system(&st->bus);
  } else {
    r = sd_bus_new(&st->bus);
    if (r >= 0) r = sd_bus_set_address(st->bus, busAddress.c_str());
    // As a bus client the connection performs the Hello handshake, which a message bus requires
    // before anything else.
    if (r >= 0) r = sd_bus_set_bus_client(st->bus, 1);
    if (r >= 0) r = sd_bus_start(st->bus);
  }
  if (r < 0) {
    LOG_INFO("No system bus ({}); sleep and wake are not followed", r);
    return nullptr;
  }
  st->handler = std::move(handler);
  // Only logind itself may put the engine to sleep, not any client of the bus.
  r = sd_bus_match_signal(st->bus, &st->slot, "org.freedesktop.login1", "/org/freedesktop/login1", "org.freedesktop.login1.Manager",
                          "PrepareForSleep", onPrepareForSleep, st.get());
  if (r < 0) {
    LOG_INFO("Cannot follow logind's sleep signal ({})", r);
    return nullptr;
  }
  return std::make_unique<LogindSleepWatcher>(std::move(st));
}

}  // namespace pivra::x11
