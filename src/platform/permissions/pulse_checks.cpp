// The sound server's answer: does a record stream on the default source come up?
#include <pulse/pulseaudio.h>

#include <chrono>

#include "platform/log/log.h"
#include "platform/permissions/permissions.h"

namespace pivra::permissions {

// Drives a private main loop on the calling thread, first until the context is ready, then until
// the record stream is, and blocks for up to about `timeout`.
bool pulseSourceOpens(const std::string& server, std::chrono::milliseconds timeout) {
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + timeout;
  pa_mainloop* loop = pa_mainloop_new();
  if (!loop) return false;
  pa_context* ctx = pa_context_new(pa_mainloop_get_api(loop), "pivracast permission check");
  pa_stream* stream = nullptr;
  bool ok = false;
  const char* why = "time-out";
  // Without NOAUTOSPAWN the client library might start a sound server just to answer this
  // question.
  if (ctx && pa_context_connect(ctx, server.empty() ? nullptr : server.c_str(), PA_CONTEXT_NOAUTOSPAWN, nullptr) >= 0) {
    while (true) {
      const pa_context_state_t cs = pa_context_get_state(ctx);
      if (cs == PA_CONTEXT_FAILED || cs == PA_CONTEXT_TERMINATED) {
        why = "no sound server";
        break;
      }
      // A stream can only be created on a ready context; the null test keeps later turns from
      // creating a second one.
      if (cs == PA_CONTEXT_READY && !stream) {
        const pa_sample_spec spec{PA_SAMPLE_S16LE, 16000, 1};
        stream = pa_stream_new(ctx, "permission check", &spec, nullptr);
        pa_buffer_attr attr{};
        attr.maxlength = static_cast<uint32_t>(-1);
        // 16000 mono samples of 2 bytes make 32000 bytes a second, so 320 bytes is a 10 ms
        // fragment.
        attr.fragsize = 320;
        if (!stream || pa_stream_connect_record(stream, nullptr, &attr, PA_STREAM_NOFLAGS) < 0) {
          why = "record stream refused";
          break;
        }
      }
      if (stream) {
        const pa_stream_state_t ss = pa_stream_get_state(stream);
        if (ss == PA_STREAM_READY) {
          ok = true;
          break;
        }
        if (ss == PA_STREAM_FAILED || ss == PA_STREAM_TERMINATED) {
          why = "record stream failed";
          break;
        }
      }
      // Recomputed each turn so a run of events cannot extend the wait: 400 ms into a 1500 ms
      // timeout, the poll gets at most 1100000 microseconds.
      const auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline - Clock::now());
      if (left.count() <= 0) break;
      if (pa_mainloop_prepare(loop, static_cast<int>(left.count())) < 0 || pa_mainloop_poll(loop) < 0 ||
          pa_mainloop_dispatch(loop) < 0) {
        why = "sound server loop failed";
        break;
      }
    }
  } else {
    why = "no sound server";
  }
  if (!ok) LOG_INFO("no sound source can be recorded ({})", why);
  if (stream) {
    if (pa_stream_get_state(stream) == PA_STREAM_READY) pa_stream_disconnect(stream);
    pa_stream_unref(stream);
  }
  if (ctx) {
    pa_context_disconnect(ctx);
    pa_context_unref(ctx);
  }
  // Freed last, because the context and stream work through this loop's API.
  pa_mainloop_free(loop);
  return ok;
}

}  // namespace pivra::permissions
