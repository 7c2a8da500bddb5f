// PulseAudio backend of the sound layer. One context on a pa_threaded_mainloop; every public
// call takes the loop's lock, starts one operation and waits for it. Server events are turned
// into work on a serial queue, so listeners never run on the loop's thread.

#include <pulse/pulseaudio.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <mutex>

#include "platform/audio/audio.h"
#include "platform/dispatch/dispatch.h"
#include "platform/log/log.h"

namespace pivra::audio {

// Either mark is enough: a device on the "pci" bus counts, and so does one with form factor
// "internal" on another bus. A missing key is no match, so a device with neither property gives
// false.
bool hasBuiltInProperties(const Properties& properties) {
  auto is = [&](const char* key, const char* value) {
    auto it = properties.find(key);
    return it != properties.end() && it->second == value;
  };
  return is("device.bus", "pci") || is("device.form_factor", "internal");
}

namespace {

// pa_proplist_iterate() keeps its position in `state`, which has to start as null.
// pa_proplist_gets() returns null for a value that is not text, so binary entries are left out of
// the copy.
Properties copyProperties(const pa_proplist* list) {
  Properties out;
  if (!list) return out;
  void* state = nullptr;
  while (const char* key = pa_proplist_iterate(list, &state)) {
    if (const char* value = pa_proplist_gets(list, key)) out[key] = value;
  }
  return out;
}

// PulseAudio writes "none" as PA_INVALID_INDEX, which looks like any other number. Turning it into
// nullopt here keeps callers from looking up a card or sink under it.
std::optional<uint32_t> validIndex(uint32_t index) {
  if (index == PA_INVALID_INDEX) return std::nullopt;
  return index;
}

// Reconnection attempts after a failure are spaced so a missing server costs one failed
// connect per interval, not one per call.
constexpr auto kReconnectInterval = std::chrono::seconds(3);

// The connection belongs to opMutex_, the listener's state to listenerMutex_. Where both are held,
// opMutex_ comes first; the reverse order could deadlock with connectIfNeeded(). The object must
// be owned by a shared_ptr, because events find it through weak_from_this(); without an owner that
// pointer is empty and onServerEvent() drops the event.
class PulseSoundSystem : public SoundSystem, public std::enable_shared_from_this<PulseSoundSystem> {
 public:
  PulseSoundSystem(std::optional<std::string> server, std::string appName)
      : server_(std::move(server)), appName_(std::move(appName)), events_(dispatch::createSerialQueue("audio.events")) {}

  ~PulseSoundSystem() override {
    std::lock_guard lock(opMutex_);
    disconnectLocked();
  }

  // More than a query: it may open the connection and block until the server accepts or refuses.
  bool isAvailable() override {
    std::lock_guard lock(opMutex_);
    return connectIfNeeded();
  }

  std::vector<SinkInfo> sinks() override {
    std::vector<SinkInfo> out;
    // The callback runs on the loop's thread, once per sink and once more with eol set and no
    // sink. It can write to the local `out` because run() returns only when the operation has
    // stopped running. Without a connection the list is empty, the same as for a server without
    // sinks.
    run([&] {
      return pa_context_get_sink_info_list(
          ctx_,
          [](pa_context*, const pa_sink_info* i, int eol, void* ud) {
            if (eol || !i) return;
            SinkInfo s;
            s.index = i->index;
            // The strings and the property list belong to the library and last only for this
            // callback, hence the copies.
            s.name = i->name ? i->name : "";
            s.description = i->description ? i->description : "";
            s.monitorSourceName = i->monitor_source_name ? i->monitor_source_name : "";
            s.card = validIndex(i->card);
            s.properties = copyProperties(i->proplist);
            static_cast<std::vector<SinkInfo>*>(ud)->push_back(std::move(s));
          },
          &out);
    });
    std::sort(out.begin(), out.end(), [](const SinkInfo& a, const SinkInfo& b) { return a.index < b.index; });
    return out;
  }

  std::vector<SourceInfo> sources() override {
    std::vector<SourceInfo> out;
    run([&] {
      return pa_context_get_source_info_list(
          ctx_,
          [](pa_context*, const pa_source_info* i, int eol, void* ud) {
            if (eol || !i) return;
            SourceInfo s;
            s.index = i->index;
            s.name = i->name ? i->name : "";
            s.description = i->description ? i->description : "";
            // Set only for a monitor source; an ordinary input has PA_INVALID_INDEX here and ends
            // up with nullopt.
            s.monitorOfSink = validIndex(i->monitor_of_sink);
            s.card = validIndex(i->card);
            s.properties = copyProperties(i->proplist);
            static_cast<std::vector<SourceInfo>*>(ud)->push_back(std::move(s));
          },
          &out);
    });
    std::sort(out.begin(), out.end(), [](const SourceInfo& a, const SourceInfo& b) { return a.index < b.index; });
    return out;
  }

  std::optional<std::string> defaultSinkName() override { return serverDefault(true); }
  std::optional<std::string> defaultSourceName() override { return serverDefault(false); }

  bool setDefaultSink(const std::string& name) override {
    return runSuccess([&](pa_context_success_cb_t cb, void* ud) { return pa_context_set_default_sink(ctx_, name.c_str(), cb, ud); });
  }
  bool setDefaultSource(const std::string& name) override {
    return runSuccess([&](pa_context_success_cb_t cb, void* ud) { return pa_context_set_default_source(ctx_, name.c_str(), cb, ud); });
  }

  // The channels are averaged and scaled so that PA_VOLUME_NORM (65536) is 1.0: left 65536 and
  // right 32768 average to 49152, which gives 0.75. A sink amplified beyond the norm reads above
  // 1.
  std::optional<float> sinkVolume(uint32_t sinkIndex) override {
    auto v = sinkVolumeState(sinkIndex);
    if (!v) return std::nullopt;
    return static_cast<float>(pa_cvolume_avg(&v->volume)) / static_cast<float>(PA_VOLUME_NORM);
  }

  // The sink is queried first because a pa_cvolume holds one level per channel and the count must
  // fit the sink. All channels then get the same level. An unknown sink and a negative, infinite
  // or NaN volume are refused.
  bool setSinkVolume(uint32_t sinkIndex, float volume) override {
    auto v = sinkVolumeState(sinkIndex);
    if (!v || !std::isfinite(volume) || volume < 0) return false;
    pa_cvolume cv;
    // 0.5 becomes 32768. The upper limit is applied while the value is still a double, since
    // converting one too large for pa_volume_t would be undefined.
    const double raw = std::round(static_cast<double>(volume) * PA_VOLUME_NORM);
    pa_cvolume_set(&cv, v->volume.channels ? v->volume.channels : 1,
                   static_cast<pa_volume_t>(std::min<double>(raw, PA_VOLUME_MAX)));
    return runSuccess([&](pa_context_success_cb_t cb, void* ud) {
      return pa_context_set_sink_volume_by_index(ctx_, sinkIndex, &cv, cb, ud);
    });
  }

  std::optional<bool> sinkMute(uint32_t sinkIndex) override {
    auto v = sinkVolumeState(sinkIndex);
    if (!v) return std::nullopt;
    return v->mute;
  }

  bool setSinkMute(uint32_t sinkIndex, bool mute) override {
    return runSuccess([&](pa_context_success_cb_t cb, void* ud) {
      return pa_context_set_sink_mute_by_index(ctx_, sinkIndex, mute ? 1 : 0, cb, ud);
    });
  }

  // An empty listener ends the reports and returns true even without a server. A new one stays
  // installed only if the server accepts the subscription. Must be called without opMutex_ held,
  // as it locks it itself.
  bool setDefaultSinkListener(DefaultSinkListener listener) override {
    const bool stopping = !listener;
    {
      std::lock_guard lock(listenerMutex_);
      listener_ = std::move(listener);
      ++listenerGeneration_;
    }
    // With listener_ already cleared, queued checks return early; the sync() below outlasts one
    // that had got past that test. Inside the listener the wait would block the queue on itself.
    if (stopping) {
      {
        std::lock_guard lock(opMutex_);
        if (ready()) subscribeLocked(false);
      }
      // Wait for a report that is running now, unless we are inside it.
      if (!events_->isCurrent()) events_->sync([] {});
      return true;
    }
    // Remember the current default first, so only later changes are reported.
    auto current = defaultSinkName();
    {
      std::lock_guard lock(listenerMutex_);
      lastDefaultSink_ = current;
    }
    std::lock_guard lock(opMutex_);
    if (connectIfNeeded() && subscribeLocked(true)) return true;
    // Not taken: no listener, as if it had never been asked for.
    std::lock_guard listenerLock(listenerMutex_);
    listener_ = nullptr;
    ++listenerGeneration_;
    return false;
  }

 private:
  struct VolumeState {
    pa_cvolume volume{};
    bool mute = false;
  };

  // A context that was ready fails later when the server goes away, so the state is asked each
  // time and not remembered.
  bool ready() const { return ctx_ && pa_context_get_state(ctx_) == PA_CONTEXT_READY; }

  // With opMutex_ held.
  bool connectIfNeeded() {
    if (ready()) return true;
    const auto now = std::chrono::steady_clock::now();
    // After a failure at 0 s, a call at 2 s returns false at once and one at 3 s tries again.
    // Successful attempts count too: a connection lost 1 s after it was started is not replaced
    // for another 2 s. attempted_ lets the first call through whatever the clock reads.
    if (attempted_ && now - lastAttempt_ < kReconnectInterval) return false;
    attempted_ = true;
    lastAttempt_ = now;
    // Frees what a lost connection left behind before the pointers are overwritten.
    disconnectLocked();

    ml_ = pa_threaded_mainloop_new();
    if (!ml_) return failed("cannot create a main loop");
    pa_proplist* props = pa_proplist_new();
    pa_proplist_sets(props, PA_PROP_APPLICATION_NAME, appName_.c_str());
    ctx_ = pa_context_new_with_proplist(pa_threaded_mainloop_get_api(ml_), appName_.c_str(), props);
    pa_proplist_free(props);
    if (!ctx_) return failed("cannot create a context");
    pa_context_set_state_callback(
        ctx_, [](pa_context*, void* ud) { pa_threaded_mainloop_signal(static_cast<pa_threaded_mainloop*>(ud), 0); }, ml_);
    std::weak_ptr<PulseSoundSystem> weak = weak_from_this();
    // The C callback needs an address that stays valid until disconnectLocked(); a weak pointer on
    // the heap gives it one without keeping this object alive.
    subscribeTarget_ = std::make_unique<std::weak_ptr<PulseSoundSystem>>(weak);
    pa_context_set_subscribe_callback(ctx_, &PulseSoundSystem::onServerEvent, subscribeTarget_.get());

    if (pa_threaded_mainloop_start(ml_) < 0) return failed("cannot start the main loop");
    pa_threaded_mainloop_lock(ml_);
    // NOAUTOSPAWN keeps the library from launching a server itself. A null name selects the
    // library's default server.
    bool ok = pa_context_connect(ctx_, server_ ? server_->c_str() : nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) >= 0;
    // A wake-up says only that something changed, so the state is read again each time. The good
    // states before READY keep waiting; failed and terminated end the loop.
    while (ok) {
      const auto state = pa_context_get_state(ctx_);
      if (state == PA_CONTEXT_READY) break;
      if (!PA_CONTEXT_IS_GOOD(state)) {
        ok = false;
        break;
      }
      pa_threaded_mainloop_wait(ml_);
    }
    const std::string error = ok ? "" : pa_strerror(pa_context_errno(ctx_));
    pa_threaded_mainloop_unlock(ml_);
    if (!ok) return failed(error);

    if (reportedUnavailable_) LOG_INFO("PulseAudio reachable again");
    reportedUnavailable_ = false;
    bool listening;
    {
      std::lock_guard lock(listenerMutex_);
      listening = static_cast<bool>(listener_);
    }
    // A subscription belongs to one connection, so a new context has to ask again for a listener
    // that is already installed.
    if (listening) subscribeLocked(true);
    return true;
  }

  // Warns once per outage: the flag stays set until a connection succeeds. It also drops a
  // half-built connection, so any step of connectIfNeeded() can end here.
  bool failed(const std::string& why) {
    if (!reportedUnavailable_) {
      LOG_WARN("PulseAudio not reachable ({}); sound devices are left alone", why);
      reportedUnavailable_ = true;
    }
    disconnectLocked();
    return false;
  }

  // Stopping the loop first ends its thread, so the context can be taken down without the loop's
  // lock; pa_threaded_mainloop_stop() must not be called with that lock held. The context goes
  // before the loop whose API it uses, and subscribeTarget_ last, because the event callback reads
  // it.
  void disconnectLocked() {
    if (ml_) pa_threaded_mainloop_stop(ml_);
    if (ctx_) {
      pa_context_set_subscribe_callback(ctx_, nullptr, nullptr);
      pa_context_set_state_callback(ctx_, nullptr, nullptr);
      pa_context_disconnect(ctx_);
      pa_context_unref(ctx_);
      ctx_ = nullptr;
    }
    if (ml_) {
      pa_threaded_mainloop_free(ml_);
      ml_ = nullptr;
    }
    subscribeTarget_.reset();
  }

  // Waits for one operation (loop lock held). True when it completed.
  bool wait(pa_operation* op) {
    // A null operation means the library did not start the request. One cancelled by a lost
    // connection also leaves the loop below, but not as DONE, so it gives false.
    if (!op) return false;
    pa_operation_set_state_callback(
        op, [](pa_operation*, void* ud) { pa_threaded_mainloop_signal(static_cast<pa_threaded_mainloop*>(ud), 0); }, ml_);
    while (pa_operation_get_state(op) == PA_OPERATION_RUNNING) pa_threaded_mainloop_wait(ml_);
    const bool done = pa_operation_get_state(op) == PA_OPERATION_DONE;
    pa_operation_unref(op);
    return done;
  }

  // `start` must read ctx_ when it is called, since connectIfNeeded() may just have replaced the
  // context. opMutex_ stays locked until the operation ends, so calls from several threads take
  // turns, and a caller that already holds it would deadlock.
  template <typename Start>
  bool run(Start start) {
    std::lock_guard lock(opMutex_);
    if (!connectIfNeeded()) return false;
    pa_threaded_mainloop_lock(ml_);
    const bool done = wait(start());
    pa_threaded_mainloop_unlock(ml_);
    return done;
  }

  // A completed operation means only that the server answered; `ok` says whether it agreed. A
  // refused request therefore has done true but success 0, and returns false.
  template <typename Start>
  bool runSuccess(Start start) {
    int success = 0;
    const bool done = run([&] {
      return start([](pa_context*, int ok, void* ud) { *static_cast<int*>(ud) = ok; }, &success);
    });
    return done && success;
  }

  std::optional<std::string> serverDefault(bool sink) {
    struct Result {
      bool sink;
      std::optional<std::string> name;
    } result{sink, std::nullopt};
    run([&] {
      return pa_context_get_server_info(
          ctx_,
          [](pa_context*, const pa_server_info* i, void* ud) {
            auto* r = static_cast<Result*>(ud);
            if (!i) return;
            const char* n = r->sink ? i->default_sink_name : i->default_source_name;
            if (n) r->name = n;
          },
          &result);
    });
    return result.name;
  }

  // For an unknown index the callback comes with an error in eol and no sink, so `found` stays
  // false and the result is nullopt.
  std::optional<VolumeState> sinkVolumeState(uint32_t sinkIndex) {
    struct Result {
      bool found = false;
      VolumeState state;
    } result;
    run([&] {
      return pa_context_get_sink_info_by_index(
          ctx_, sinkIndex,
          [](pa_context*, const pa_sink_info* i, int eol, void* ud) {
            if (eol || !i) return;
            auto* r = static_cast<Result*>(ud);
            r->found = true;
            r->state.volume = i->volume;
            r->state.mute = i->mute != 0;
          },
          &result);
    });
    if (!result.found) return std::nullopt;
    return result.state;
  }

  // With opMutex_ held and the context ready.
  bool subscribeLocked(bool on) {
    // Uses wait() directly, because run() would lock opMutex_ a second time. The null mask turns
    // all events off.
    int success = 0;
    pa_threaded_mainloop_lock(ml_);
    const bool done = wait(pa_context_subscribe(
        ctx_, on ? PA_SUBSCRIPTION_MASK_SERVER : PA_SUBSCRIPTION_MASK_NULL,
        [](pa_context*, int ok, void* ud) { *static_cast<int*>(ud) = ok; }, &success));
    pa_threaded_mainloop_unlock(ml_);
    return done && success;
  }

  // On the loop's thread: hand the check to the serial queue.
  static void onServerEvent(pa_context*, pa_subscription_event_type_t type, uint32_t, void* ud) {
    if ((type & PA_SUBSCRIPTION_EVENT_FACILITY_MASK) != PA_SUBSCRIPTION_EVENT_SERVER) return;
    auto weak = *static_cast<std::weak_ptr<PulseSoundSystem>*>(ud);
    auto self = weak.lock();
    if (!self) return;
    // The check waits for an answer that the loop's thread delivers, so running it here, on that
    // thread, would never finish. The weak pointer keeps a queued check from prolonging the
    // object's life.
    self->events_->async([weak] {
      if (auto s = weak.lock()) s->checkDefaultSink();
    });
  }

  // On the serial queue: report a changed default sink.
  void checkDefaultSink() {
    uint64_t generation;
    {
      std::lock_guard lock(listenerMutex_);
      if (!listener_) return;
      generation = listenerGeneration_;
    }
    // listenerMutex_ is released before this call, which takes opMutex_. The listener may be
    // replaced meanwhile, so the generation is compared afterwards and an old check never reports
    // to a new listener.
    auto current = defaultSinkName();
    if (!current) return;
    DefaultSinkListener call;
    {
      std::lock_guard lock(listenerMutex_);
      if (!listener_ || generation != listenerGeneration_) return;
      // Server events also come for other changes, such as a new default source; the same sink
      // name is not reported again.
      if (lastDefaultSink_ == current) return;
      lastDefaultSink_ = current;
      call = listener_;
    }
    // Called with neither mutex held, so the listener may call back into this object, even to
    // remove itself.
    call(*current);
  }

  const std::optional<std::string> server_;
  const std::string appName_;
  dispatch::QueuePtr events_;

  std::mutex opMutex_;  // guards the context and the loop (their replacement on reconnect)
  pa_threaded_mainloop* ml_ = nullptr;
  pa_context* ctx_ = nullptr;
  std::unique_ptr<std::weak_ptr<PulseSoundSystem>> subscribeTarget_;
  bool attempted_ = false;
  bool reportedUnavailable_ = false;
  std::chrono::steady_clock::time_point lastAttempt_{};

  std::mutex listenerMutex_;
  DefaultSinkListener listener_;
  uint64_t listenerGeneration_ = 0;
  std::optional<std::string> lastDefaultSink_;
};

std::mutex& sharedMutex() {
  static std::mutex m;
  return m;
}
// Never destroyed: the backend's queue must not outlive the dispatch layer at exit.
std::shared_ptr<SoundSystem>& sharedSlot() {
  static auto* s = new std::shared_ptr<SoundSystem>;
  return *s;
}

}  // namespace

SoundSystemPtr createPulseSoundSystem(std::optional<std::string> server, std::string applicationName) {
  return std::make_shared<PulseSoundSystem>(std::move(server), std::move(applicationName));
}

// Creates the backend on first use, without connecting yet. After setShared() with null, the next
// call here builds a new one.
std::shared_ptr<SoundSystem> SoundSystem::shared() {
  std::lock_guard lock(sharedMutex());
  auto& s = sharedSlot();
  if (!s) s = createPulseSoundSystem();
  return s;
}

void SoundSystem::setShared(std::shared_ptr<SoundSystem> system) {
  std::lock_guard lock(sharedMutex());
  sharedSlot() = std::move(system);
}

}  // namespace pivra::audio
