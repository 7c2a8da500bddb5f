// Sleep and wake from logind's PrepareForSleep signal, read on the main queue.
#include <systemd/sd-bus.h>

#include "platform/dispatch/dispatch.h"
#include "platform/log/log.h"
#include "platform/workspace/workspace.h"

namespace pivra::workspace {

namespace {

struct BusState {
  sd_bus* bus = nullptr;
  sd_bus_slot* slot = nullptr;
  std::function<void(const std::string&)> handler;
  ~BusState() {
    sd_bus_slot_unref(slot);
    sd_bus_flush_close_unref(bus);
  }
  void process() {
    // Bounded, so one busy bus cannot hold the main queue.
    for (int i = 0; i < 64; ++i) {
      if (sd_bus_process(bus, nullptr) <= 0) break;
    }
  }
};

int onPrepareForSleep(sd_bus_message* m, void* userdata, sd_bus_error*) {
  auto* st = static_cast<BusState*>(userdata);
  int sleeping = 0;
  if (sd_bus_message_read(m, "b", &sleeping) < 0) return 0;
  if (st->handler) st->handler(sleeping ? kWillSleepNotification : kDidWakeNotification);
  return 0;
}

class LogindObserver final : public SleepWakeObserver {
 public:
  explicit LogindObserver(std::shared_ptr<BusState> st) : st_(std::move(st)) {
    source_ = dispatch::createIoSource(sd_bus_get_fd(st_->bus), dispatch::IoDirection::Read, dispatch::mainQueue());
    std::weak_ptr<BusState> weak = st_;
    source_->setEventHandler([weak] {
      if (auto s = weak.lock()) s->process();
    });
    // The bus lives until the source is cancelled and its handlers are done.
    auto keep = st_;
    source_->setCancelHandler([keep]() mutable { keep.reset(); });
    source_->resume();
    // A signal read while the match was added waits in sd-bus's own buffer.
    dispatch::mainQueue()->async([weak] {
      if (auto s = weak.lock()) s->process();
    });
  }
  ~LogindObserver() override {
    st_->handler = nullptr;
    source_->cancel();
  }

 private:
  std::shared_ptr<BusState> st_;
  dispatch::IoSourcePtr source_;
};

}  // namespace

std::unique_ptr<SleepWakeObserver> observeSleepWake(std::function<void(const std::string&)> handler,
                                                    const std::string& busAddress) {
  auto st = std::make_shared<BusState>();
  int r;
  if (busAddress.empty()) {
    r = sd_bus_open_system(&st->bus);
  } else {
    r = sd_bus_new(&st->bus);
    if (r >= 0) r = sd_bus_set_address(st->bus, busAddress.c_str());
    if (r >= 0) r = sd_bus_set_bus_client(st->bus, 1);
    if (r >= 0) r = sd_bus_start(st->bus);
  }
  if (r < 0) {
    LOG_INFO("no system bus ({}): sleep and wake go unnoticed", r);
    return nullptr;
  }
  st->handler = std::move(handler);
  // Only logind itself speaks for the system's sleep, not any client of the bus.
  r = sd_bus_match_signal(st->bus, &st->slot, "org.freedesktop.login1", "/org/freedesktop/login1",
                          "org.freedesktop.login1.Manager", "PrepareForSleep", onPrepareForSleep, st.get());
  if (r < 0) {
    LOG_INFO("cannot follow logind's PrepareForSleep ({}): sleep and wake go unnoticed", r);
    return nullptr;
  }
  return std::make_unique<LogindObserver>(std::move(st));
}

}  // namespace pivra::workspace
