/*
 * Records from a PulseAudio source and hands whole stereo frames to a dispatch queue. Starting
 * builds a threaded main loop, then a context, then a record stream, and blocks until each of the
 * last two is ready; a failure on the way undoes what exists. From then on the loop's thread
 * gathers bytes, cuts them at a frame boundary and queues the samples. The mutex guards starting
 * and stopping, while the main loop's own lock guards the libpulse objects.
 */
#include <pulse/pulseaudio.h>

#include <cstring>
#include <mutex>

#include "platform/audio/capture/sound_capture.h"
#include "platform/log/log.h"

namespace pivra::audio {

namespace {

// Two channels of two bytes make 4 bytes a frame.
constexpr size_t kFrameBytes = sizeof(int16_t) * kCaptureChannels;

class PulseSoundCapture final : public SoundCapture, public std::enable_shared_from_this<PulseSoundCapture> {
 public:
  PulseSoundCapture(dispatch::QueuePtr queue, PulseCaptureOptions options)
      : queue_(std::move(queue)), options_(std::move(options)) {}
  // The libpulse callbacks hold a raw pointer to this object, so the loop's thread must have ended
  // before the members go.
  ~PulseSoundCapture() override { stop(); }

  bool start(Handler handler) override {
    // Held through the waits below, so the libpulse callbacks must never take m_: start would wait
    // for a signal that could not come.
    std::lock_guard lock(m_);
    if (loop_) return true;
    handler_ = std::make_shared<Handler>(std::move(handler));
    loop_ = pa_threaded_mainloop_new();
    if (!loop_) return false;
    ctx_ = pa_context_new(pa_threaded_mainloop_get_api(loop_), options_.applicationName.c_str());
    if (!ctx_) return failLocked("no context");
    pa_context_set_state_callback(ctx_, &PulseSoundCapture::contextState, this);
    const char* server = options_.server ? options_.server->c_str() : nullptr;
    if (pa_context_connect(ctx_, server, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) return failLocked(pa_strerror(pa_context_errno(ctx_)));
    // Taken before the thread starts, so no state change can slip in between reading the state and
    // waiting for the signal. The wait releases the lock while it sleeps.
    pa_threaded_mainloop_lock(loop_);
    if (pa_threaded_mainloop_start(loop_) < 0) {
      pa_threaded_mainloop_unlock(loop_);
      return failLocked("main loop did not start");
    }
    for (;;) {
      pa_context_state_t st = pa_context_get_state(ctx_);
      if (st == PA_CONTEXT_READY) break;
      if (!PA_CONTEXT_IS_GOOD(st)) {
        // The text is copied while the loop is still locked and the context alive. The unlock must
        // follow before failLocked, whose teardown stops the loop's thread.
        std::string why = pa_strerror(pa_context_errno(ctx_));
        pa_threaded_mainloop_unlock(loop_);
        return failLocked(why);
      }
      pa_threaded_mainloop_wait(loop_);
    }
    pa_sample_spec format{PA_SAMPLE_S16LE, static_cast<uint32_t>(kCaptureSampleRate), static_cast<uint8_t>(kCaptureChannels)};
    stream_ = pa_stream_new(ctx_, "cast sound", &format, nullptr);
    if (!stream_) {
      std::string why = pa_strerror(pa_context_errno(ctx_));
      pa_threaded_mainloop_unlock(loop_);
      return failLocked(why);
    }
    pa_stream_set_state_callback(stream_, &PulseSoundCapture::streamState, this);
    pa_stream_set_read_callback(stream_, &PulseSoundCapture::readable, this);
    pa_buffer_attr attr;
    std::memset(&attr, 0xFF, sizeof attr);  // (uint32_t)-1: the server's choice
    // With 20 ms this is 48 * 20 * 4 = 3840 bytes. Values under 5 ms count as 5, which gives 960
    // bytes.
    attr.fragsize = static_cast<uint32_t>(kCaptureSampleRate / 1000 * std::max(options_.blockMilliseconds, 5)) * kFrameBytes;
    const char* source = options_.source ? options_.source->c_str() : nullptr;
    // PA_STREAM_ADJUST_LATENCY lets the server tune the source's latency to fragsize; a null
    // source means its default input.
    if (pa_stream_connect_record(stream_, source, &attr, PA_STREAM_ADJUST_LATENCY) < 0) {
      std::string why = pa_strerror(pa_context_errno(ctx_));
      pa_threaded_mainloop_unlock(loop_);
      return failLocked(why);
    }
    for (;;) {
      pa_stream_state_t st = pa_stream_get_state(stream_);
      if (st == PA_STREAM_READY) break;
      if (!PA_STREAM_IS_GOOD(st)) {
        std::string why = pa_strerror(pa_context_errno(ctx_));
        pa_threaded_mainloop_unlock(loop_);
        return failLocked(why);
      }
      pa_threaded_mainloop_wait(loop_);
    }
    // The source really attached, which the options don't tell when they name none.
    const char* dev = pa_stream_get_device_name(stream_);
    LOG_INFO("sound capture from \"{}\" started", dev ? dev : "?");
    pa_threaded_mainloop_unlock(loop_);
    return true;
  }

  void stop() override {
    std::lock_guard lock(m_);
    teardownLocked();
  }

  bool isRunning() const override {
    std::lock_guard lock(m_);
    return loop_ != nullptr;
  }

 private:
  // Call with m_ held and the main loop unlocked; always answers false so that start can return it
  // directly.
  bool failLocked(const std::string& why) {
    LOG_WARN("sound capture did not start: {}", why);
    teardownLocked();
    return false;
  }

  // Copes with a half-built start, since stream and context are each checked. The caller holds m_.
  void teardownLocked() {
    if (!loop_) return;
    pa_threaded_mainloop_lock(loop_);
    if (stream_) {
      // Callbacks are cleared first so that disconnecting does not call back into this object.
      pa_stream_set_read_callback(stream_, nullptr, nullptr);
      pa_stream_set_state_callback(stream_, nullptr, nullptr);
      pa_stream_disconnect(stream_);
      pa_stream_unref(stream_);
      stream_ = nullptr;
    }
    if (ctx_) {
      pa_context_set_state_callback(ctx_, nullptr, nullptr);
      pa_context_disconnect(ctx_);
      pa_context_unref(ctx_);
      ctx_ = nullptr;
    }
    // Stopping joins the loop's thread, which needs this lock to finish, so it must be released
    // first.
    pa_threaded_mainloop_unlock(loop_);
    pa_threaded_mainloop_stop(loop_);
    pa_threaded_mainloop_free(loop_);
    loop_ = nullptr;
    // No thread reads these any more. Dropping leftover bytes keeps a later start from beginning
    // in the middle of a frame.
    handler_.reset();
    partial_.clear();
  }

  // Both state callbacks only wake the wait in start, which then reads the state itself.
  static void contextState(pa_context*, void* self) {
    pa_threaded_mainloop_signal(static_cast<PulseSoundCapture*>(self)->loop_, 0);
  }
  static void streamState(pa_stream*, void* self) {
    pa_threaded_mainloop_signal(static_cast<PulseSoundCapture*>(self)->loop_, 0);
  }

  // On the server thread with the loop locked: copy out whole frames and hand them on.
  static void readable(pa_stream* s, size_t, void* selfp) {
    auto* self = static_cast<PulseSoundCapture*>(selfp);
    const void* data = nullptr;
    size_t n = 0;
    while (pa_stream_readable_size(s) > 0) {
      if (pa_stream_peek(s, &data, &n) < 0) return;
      // An empty buffer has nothing to drop, whereas a hole has a length but no data and must be
      // dropped like a normal block.
      if (n == 0) break;  // nothing
      if (data) {
        const auto* b = static_cast<const uint8_t*>(data);
        self->partial_.insert(self->partial_.end(), b, b + n);
      } else {
        // A hole in the recording: silence keeps the sound in time.
        self->partial_.insert(self->partial_.end(), n, 0);
      }
      pa_stream_drop(s);
    }
    // Rounds down to whole frames: of 10 bytes, 8 go out as 4 samples and 2 stay for the next
    // call.
    const size_t whole = self->partial_.size() / kFrameBytes * kFrameBytes;
    if (whole == 0 || !self->handler_) return;
    std::vector<int16_t> samples(whole / sizeof(int16_t));
    std::memcpy(samples.data(), self->partial_.data(), whole);
    self->partial_.erase(self->partial_.begin(), self->partial_.begin() + static_cast<std::ptrdiff_t>(whole));
    // The queued block shares the handler and owns its samples, so it stays valid after stop or
    // after this object is gone.
    std::shared_ptr<Handler> h = self->handler_;
    self->queue_->async([h, samples = std::move(samples)]() mutable {
      if (*h) (*h)(std::move(samples));
    });
  }

  const dispatch::QueuePtr queue_;
  const PulseCaptureOptions options_;
  mutable std::mutex m_;
  // Non-null from start until teardown, which is what counts as running.
  pa_threaded_mainloop* loop_ = nullptr;
  pa_context* ctx_ = nullptr;
  pa_stream* stream_ = nullptr;
  std::shared_ptr<Handler> handler_;
  std::vector<uint8_t> partial_;
};

}  // namespace

SoundCapturePtr createPulseSoundCapture(dispatch::QueuePtr deliveryQueue, PulseCaptureOptions options) {
  if (!deliveryQueue) deliveryQueue = dispatch::createSerialQueue("dm.audioOutputQueue.com");
  return std::make_shared<PulseSoundCapture>(std::move(deliveryQueue), std::move(options));
}

}  // namespace pivra::audio
