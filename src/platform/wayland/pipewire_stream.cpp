/*
 * Receives a screen-cast node's pictures and pointer through PipeWire and keeps the newest of each
 * for other threads. connect() sets up the loop thread and offers the formats; once one is agreed,
 * each buffer is copied on the loop thread into a staging picture, given back, and then published
 * under a mutex. Readers compare sequence numbers to learn whether a picture is new, and copy it
 * outside that mutex. Timers link a stream again that brings no picture, and give up on one paused
 * too long. Failure is final and is reported once.
 */
#include "platform/wayland/pipewire_stream.h"

#include <pipewire/pipewire.h>
#include <spa/buffer/meta.h>
#include <spa/param/video/format-utils.h>
#include <spa/pod/builder.h>
#include <spa/utils/result.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <string>

#include "platform/log/log.h"
#include "platform/wayland/picture_wait.h"

namespace pivra::wayland {

namespace {

// Bounds both the sizes offered and the size accepted. A row of 16384 pixels is 65536 bytes, so
// the int arithmetic on rows cannot overflow.
constexpr uint32_t kMaxSide = 16384;
constexpr int kCursorMax = 256;

void initPipewire() {
  // PipeWire is set up once per process, also when several threads connect at the same time.
  static std::once_flag once;
  std::call_once(once, [] { pw_init(nullptr, nullptr); });
}

// Byte positions of B, G and R in one pixel of the stream's format.
struct Layout {
  // The fields are in the order b, g, r: RGBx has blue at byte 2, green at 1 and red at 0, hence
  // {2, 1, 0}.
  int b, g, r;
};
std::optional<Layout> layoutOf(uint32_t format) {
  switch (format) {
    case SPA_VIDEO_FORMAT_BGRx:
    case SPA_VIDEO_FORMAT_BGRA:
      return Layout{0, 1, 2};
    case SPA_VIDEO_FORMAT_RGBx:
    case SPA_VIDEO_FORMAT_RGBA:
      return Layout{2, 1, 0};
    case SPA_VIDEO_FORMAT_xRGB:
    case SPA_VIDEO_FORMAT_ARGB:
      return Layout{3, 2, 1};
    case SPA_VIDEO_FORMAT_xBGR:
    case SPA_VIDEO_FORMAT_ABGR:
      return Layout{1, 2, 3};
    default:
      // Without a layout a stream format makes the stream fail, while a pointer bitmap is merely
      // passed over.
      return std::nullopt;
  }
}

}  // namespace

// PipeWire holds raw pointers to this object as callback data, so it must keep its address and
// outlive the loop thread. Two locks are in play: the loop's lock for PipeWire objects and the
// handler, and `m` for what readers share.
struct PipewireStream::Impl {
  pw_thread_loop* loop = nullptr;
  pw_context* context = nullptr;
  pw_core* core = nullptr;
  pw_stream* stream = nullptr;
  spa_hook streamListener{};
  spa_hook coreListener{};
  pw_registry* registry = nullptr;
  spa_hook registryListener{};
  spa_source* pictureTimer = nullptr;
  spa_source* pauseTimer = nullptr;
  // A stream is also paused on its way to its first streaming; that pause must not start the pause
  // timer.
  bool streamed = false;  // it has been streaming once
  // Under the loop's lock: fail() runs on the loop's thread.
  std::function<void()> failedHandler;
  PipewireStreamOptions options;
  std::vector<uint8_t> formatPod;  // what connect offered, offered again on a new link
  PictureWait pictureWait;         // on the loop's thread
  // True only during our own disconnect, so that onStateChanged does not take it for the end of
  // the stream.
  bool linkingAgain = false;

  mutable std::mutex m;
  mutable std::condition_variable cv;
  StreamFrame frame;  // the newest's size and number; its bytes are `pixels`
  // Never written once handed over: readers copy them outside the lock, so the loop thread
  // never waits for a reader's copy while the compositor waits for its buffers.
  std::shared_ptr<const std::vector<uint8_t>> pixels;
  StreamCursor cursor;
  // The loop thread's own: filled without the lock, handed over under it.
  StreamCursor loopCursor;
  std::shared_ptr<std::vector<uint8_t>> staging;
  // Set by the first buffer that carries pointer data and never cleared; until then cursor() gives
  // nothing.
  bool haveCursor = false;
  // The format and size are written under the lock for size(), but only by the loop thread, which
  // may therefore read them without it.
  uint32_t format = 0;
  int width = 0, height = 0;
  bool failed = false;
  uint32_t cursorSerial = 0;

  ~Impl() {
    // The thread stops first, so no callback runs during the rest and no lock is needed. Then
    // everything goes before what it was made from: timers, registry and stream, core, context,
    // and the loop last.
    if (loop) pw_thread_loop_stop(loop);
    if (pictureTimer) pw_loop_destroy_source(pw_thread_loop_get_loop(loop), pictureTimer);
    if (pauseTimer) pw_loop_destroy_source(pw_thread_loop_get_loop(loop), pauseTimer);
    if (registry) {
      spa_hook_remove(&registryListener);
      pw_proxy_destroy(reinterpret_cast<pw_proxy*>(registry));
    }
    if (stream) {
      // Without its listener the stream cannot report its own disconnection as a failure while
      // this object is being taken apart.
      spa_hook_remove(&streamListener);
      pw_stream_destroy(stream);
    }
    if (core) {
      spa_hook_remove(&coreListener);
      pw_core_disconnect(core);
    }
    if (context) pw_context_destroy(context);
    if (loop) pw_thread_loop_destroy(loop);
  }

  // The first reason wins; later calls do nothing. The handler is called without `m`, since it may
  // ask failed(), which takes that mutex. As it can run on the loop's thread, it must not destroy
  // the stream there: the destructor waits for that thread to end.
  void fail(const char* why) {
    {
      std::lock_guard lock(m);
      if (failed) return;
      failed = true;
    }
    LOG_INFO("screen-cast stream of node {}: {}", options.nodeId, why);
    cv.notify_all();
    // A copy: the handler may replace itself.
    if (auto handler = failedHandler) handler();
  }

  static void onStateChanged(void* data, pw_stream_state, pw_stream_state state, const char* error) {
    auto* self = static_cast<Impl*>(data);
    if (state == PW_STREAM_STATE_ERROR) return self->fail(error ? error : "stream error");
    // A stream that never brings a picture is told apart by how far it came.
    LOG_INFO("screen-cast stream of node {}: {}", self->options.nodeId, pw_stream_state_as_string(state));
    if (state == PW_STREAM_STATE_UNCONNECTED && !self->linkingAgain) self->fail("stream disconnected");
    // Each change of state passes here, so leaving the paused state disarms the timer.
    self->armPauseTimer(state == PW_STREAM_STATE_PAUSED && self->streamed);
    // The picture timer may still fire after this, but due() then finds no deadline and answers
    // false.
    if (state != PW_STREAM_STATE_STREAMING) return self->pictureWait.stopped();
    self->streamed = true;
    const auto now = PictureWait::Clock::now();
    // The deadline is a point in time, while the timer takes a span from now. The first wait is 1
    // s; after one try without a picture it is 2 s.
    const auto wait = std::chrono::duration_cast<std::chrono::nanoseconds>(
        self->pictureWait.streaming(now, self->sequence()) - now);
    timespec in{time_t(wait.count() / 1000000000), long(wait.count() % 1000000000)};
    if (self->pictureTimer)
      pw_loop_update_timer(pw_thread_loop_get_loop(self->loop), self->pictureTimer, &in, nullptr, false);
  }

  // Takes `m`, which is not recursive, so it must not be called with that mutex held.
  uint64_t sequence() const {
    std::lock_guard lock(m);
    return frame.sequence;
  }

  // A compositor whose node is gone, or that stopped sending, leaves the stream paused with no
  // word: after the longest pause allowed it counts as gone.
  void armPauseTimer(bool paused) {
    // A longest pause of zero or less turns this check off.
    if (!pauseTimer || options.longestPause.count() <= 0) return;
    timespec in{};
    if (paused) {
      // 2500 ms becomes 2 s and 500000000 ns, as the nanosecond part must stay below one second.
      const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(options.longestPause).count();
      in = timespec{time_t(ns / 1000000000), long(ns % 1000000000)};
    }
    // A zero time disarms it.
    pw_loop_update_timer(pw_thread_loop_get_loop(loop), pauseTimer, &in, nullptr, false);
  }

  static void onPauseTimer(void* data, uint64_t) {
    auto* self = static_cast<Impl*>(data);
    self->fail("paused too long");
  }

  static void onGlobalRemove(void* data, uint32_t id) {
    auto* self = static_cast<Impl*>(data);
    // The registry tells of each object removed from the remote, so the id is compared with our
    // node's.
    if (id == self->options.nodeId) self->fail("the node is gone");
  }

  static void onPictureTimer(void* data, uint64_t) {
    auto* self = static_cast<Impl*>(data);
    // due() counts the try before returning true, so the first message says try 1. It is also
    // false when a picture came in time.
    if (self->pictureWait.due(PictureWait::Clock::now(), self->sequence()))
      self->linkAgain("no picture since it started streaming (try " + std::to_string(self->pictureWait.tries()) + ")");
  }

  // On the loop's thread. The compositor paints for a new link; the old one goes first.
  void linkAgain(const std::string& why) {
    // A failed stream is never brought back; its owner has already been told.
    if (hasFailed()) return;
    LOG_INFO("screen-cast stream of node {}: {}; linking again", options.nodeId, why);
    // The stream tells of its disconnection within the call (a new link's test shows it).
    linkingAgain = true;
    // The stream object and its listener stay and only the connection is renewed, so the sequence
    // number and the last picture live on.
    pw_stream_disconnect(stream);
    linkingAgain = false;
    const int r = link();
    if (r < 0) fail(spa_strerror(r));
  }

  // Used for the first link and each later one, with the same offer. Mapping the buffers is what
  // lets stageFrame read their data through a plain pointer. Call it with the loop's lock held or
  // on its thread.
  int link() {
    const spa_pod* params[1] = {reinterpret_cast<const spa_pod*>(formatPod.data())};
    return pw_stream_connect(stream, PW_DIRECTION_INPUT, options.nodeId,
                             pw_stream_flags(PW_STREAM_FLAG_AUTOCONNECT | PW_STREAM_FLAG_MAP_BUFFERS), params, 1);
  }

  bool hasFailed() const {
    std::lock_guard lock(m);
    return failed;
  }

  static void onParamChanged(void* data, uint32_t id, const spa_pod* param) {
    auto* self = static_cast<Impl*>(data);
    // A null parameter means that the format was cleared; the last known one is kept until another
    // arrives.
    if (!param || id != SPA_PARAM_Format) return;
    spa_video_info_raw info{};
    if (spa_format_video_raw_parse(param, &info) < 0) return;
    // Checked before anything is stored, so that the copying code sees only sizes from 1 to 16384
    // and formats with a known layout.
    if (!layoutOf(info.format) || info.size.width == 0 || info.size.height == 0 || info.size.width > kMaxSide ||
        info.size.height > kMaxSide) {
      self->fail("unusable format");
      return;
    }
    {
      std::lock_guard lock(self->m);
      self->format = info.format;
      self->width = int(info.size.width);
      self->height = int(info.size.height);
    }
    // The parameters are built inside this stack buffer and point into it, so they have to be
    // handed over before it goes out of scope.
    uint8_t buffer[1024];
    spa_pod_builder b = SPA_POD_BUILDER_INIT(buffer, sizeof(buffer));
    const spa_pod* params[3];
    // Shared memory only: without a GPU there is nothing to import a DMA buffer into.
    params[0] = static_cast<const spa_pod*>(spa_pod_builder_add_object(
        &b, SPA_TYPE_OBJECT_ParamBuffers, SPA_PARAM_Buffers, SPA_PARAM_BUFFERS_buffers,
        SPA_POD_CHOICE_RANGE_Int(4, 2, 16), SPA_PARAM_BUFFERS_blocks, SPA_POD_Int(1), SPA_PARAM_BUFFERS_dataType,
        SPA_POD_CHOICE_FLAGS_Int((1 << SPA_DATA_MemFd) | (1 << SPA_DATA_MemPtr))));
    // Asked for because onProcess reads the corrupted flag from this header.
    params[1] = static_cast<const spa_pod*>(spa_pod_builder_add_object(
        &b, SPA_TYPE_OBJECT_ParamMeta, SPA_PARAM_Meta, SPA_PARAM_META_type, SPA_POD_Id(SPA_META_Header),
        SPA_PARAM_META_size, SPA_POD_Int(sizeof(spa_meta_header))));
    // Room for a pointer of 256 x 256 pixels at 4 bytes each, 262144 bytes, plus the two headers.
    // The range goes down to the headers alone.
    const int cursorBytes = int(sizeof(spa_meta_cursor) + sizeof(spa_meta_bitmap)) + kCursorMax * kCursorMax * 4;
    params[2] = static_cast<const spa_pod*>(spa_pod_builder_add_object(
        &b, SPA_TYPE_OBJECT_ParamMeta, SPA_PARAM_Meta, SPA_PARAM_META_type, SPA_POD_Id(SPA_META_Cursor),
        SPA_PARAM_META_size,
        SPA_POD_CHOICE_RANGE_Int(cursorBytes, int(sizeof(spa_meta_cursor) + sizeof(spa_meta_bitmap)), cursorBytes)));
    pw_stream_update_params(self->stream, params, 3);
  }

  // On the loop's thread, into the loop's own copy; true when the buffer told of the pointer.
  bool readCursor(spa_buffer* buf) {
    auto* mc = static_cast<spa_meta_cursor*>(spa_buffer_find_meta_data(buf, SPA_META_Cursor, sizeof(spa_meta_cursor)));
    if (!mc) return false;
    StreamCursor& c = loopCursor;
    // Id 0 means there is no pointer to show. Its last place and picture are kept for when it
    // returns.
    if (mc->id == 0) {
      c.visible = false;
      return true;
    }
    c.visible = true;
    c.x = mc->position.x;
    c.y = mc->position.y;
    c.hotX = mc->hotspot.x;
    c.hotY = mc->hotspot.y;
    if (mc->bitmap_offset < sizeof(spa_meta_cursor)) return true;  // position only: the picture is unchanged
    auto* bm = SPA_PTROFF(mc, mc->bitmap_offset, spa_meta_bitmap);
    const auto layout = layoutOf(bm->format);
    // An unusable bitmap keeps the former picture, but the new position still counts. A bitmap 32
    // pixels wide needs a stride of at least 128 bytes.
    if (!layout || bm->size.width == 0 || bm->size.height == 0 || bm->size.width > kCursorMax ||
        bm->size.height > kCursorMax || bm->stride < int32_t(bm->size.width * 4))
      return true;
    const auto* px = SPA_PTROFF(bm, bm->offset, const uint8_t);
    c.width = int(bm->size.width);
    c.height = int(bm->size.height);
    c.argb.assign(size_t(c.width) * c.height, 0);
    // Formats with an x in place of alpha carry no meaning in that byte, so their pixels are taken
    // as opaque.
    const bool hasAlpha = bm->format == SPA_VIDEO_FORMAT_BGRA || bm->format == SPA_VIDEO_FORMAT_RGBA ||
                          bm->format == SPA_VIDEO_FORMAT_ARGB || bm->format == SPA_VIDEO_FORMAT_ABGR;
    const int alphaAt = (bm->format == SPA_VIDEO_FORMAT_ARGB || bm->format == SPA_VIDEO_FORMAT_ABGR) ? 0 : 3;
    for (int y = 0; y < c.height; ++y) {
      const uint8_t* row = px + size_t(y) * bm->stride;
      for (int x = 0; x < c.width; ++x) {
        const uint8_t* p = row + x * 4;
        // With red 200 and alpha 128 the stored red is 200 * 128 / 255 = 100, rounded down; with
        // alpha 0 all colours become 0.
        const uint32_t a = hasAlpha ? p[alphaAt] : 255;
        // The bitmap is straight alpha; our cursor pictures are premultiplied.
        const uint32_t r = p[layout->r] * a / 255, g = p[layout->g] * a / 255, bl = p[layout->b] * a / 255;
        c.argb[size_t(y) * c.width + x] = (a << 24) | (r << 16) | (g << 8) | bl;
      }
    }
    // A new number only once the pixels are complete: publish() compares it to decide whether the
    // bitmap must be copied.
    c.serial = ++cursorSerial;
    return true;
  }

  // Runs when buffers are ready, perhaps several at once. Each buffer taken out here is queued
  // back on each path, or the compositor would run short of them.
  static void onProcess(void* data) {
    auto* self = static_cast<Impl*>(data);
    pw_buffer* newest = nullptr;
    // Only the newest buffer matters; older ones go back at once.
    while (pw_buffer* b = pw_stream_dequeue_buffer(self->stream)) {
      if (newest) pw_stream_queue_buffer(self->stream, newest);
      newest = b;
    }
    if (!newest) return;
    spa_buffer* buf = newest->buffer;
    // Read before the picture is judged, since a buffer may carry news of the pointer and no
    // usable picture.
    const bool cursorSeen = self->readCursor(buf);
    bool picture = buf->n_datas > 0 && buf->datas[0].data && buf->datas[0].chunk;
    if (auto* h = static_cast<spa_meta_header*>(spa_buffer_find_meta_data(buf, SPA_META_Header, sizeof(spa_meta_header))))
      if (h->flags & SPA_META_HEADER_FLAG_CORRUPTED) picture = false;
    if (picture) {
      const spa_chunk* c = buf->datas[0].chunk;
      // An empty chunk brings no picture; the sequence number then stays as it is and readers keep
      // the last one.
      if ((c->flags & SPA_CHUNK_FLAG_CORRUPTED) || c->size == 0) picture = false;
    }
    // The pixels are copied now because, once queued, the buffer may be written to again.
    if (picture) picture = self->stageFrame(buf->datas[0]);
    // The buffer goes back before anything waits for the readers' lock: a compositor that finds
    // no free buffer drops that picture and does not send it again.
    pw_stream_queue_buffer(self->stream, newest);
    self->publish(cursorSeen, picture);
  }

  // On the loop's thread, into `staging`; the format fields are only written on this thread.
  bool stageFrame(const spa_data& d) {
    // Also refuses a buffer that comes before any format has been agreed.
    const auto layout = layoutOf(format);
    if (!layout || width <= 0 || height <= 0) return false;
    // A stride that is not given counts as tightly packed rows.
    const int stride = d.chunk->stride > 0 ? d.chunk->stride : width * 4;
    // The last row needs only its pixels, not a full stride: 1920 x 1080 at a stride of 8192 needs
    // 8192 * 1079 + 7680 = 8846848 bytes. In 64 bits the sum with the offset cannot wrap.
    const uint64_t need = uint64_t(stride) * (height - 1) + uint64_t(width) * 4;
    if (stride < width * 4 || uint64_t(d.chunk->offset) + need > d.maxsize) return false;
    const uint8_t* src = static_cast<const uint8_t*>(d.data) + d.chunk->offset;
    const int outStride = width * 4;
    // The last picture's memory again, unless a reader still copies it. Readers let go with a
    // release; the fence orders their reads before our writes.
    if (!staging || staging.use_count() > 1) staging = std::make_shared<std::vector<uint8_t>>();
    std::atomic_thread_fence(std::memory_order_acquire);
    // At an unchanged size this keeps the memory, so a steady stream does not allocate for each
    // picture.
    staging->resize(size_t(outStride) * height);
    for (int y = 0; y < height; ++y) {
      const uint8_t* s = src + size_t(y) * stride;
      uint8_t* o = staging->data() + size_t(y) * outStride;
      // Already in the output order, so whole rows are copied. The fourth byte then stays as sent,
      // whereas the loop below writes 0xFF; readers must not count on it.
      if (layout->b == 0 && layout->g == 1 && layout->r == 2) {
        std::memcpy(o, s, size_t(width) * 4);
      } else {
        for (int x = 0; x < width; ++x) {
          o[x * 4 + 0] = s[x * 4 + layout->b];
          o[x * 4 + 1] = s[x * 4 + layout->g];
          o[x * 4 + 2] = s[x * 4 + layout->r];
          o[x * 4 + 3] = 0xFF;
        }
      }
    }
    return true;
  }

  // Hands the loop thread's copies to the readers. Pointer news alone changes no sequence number
  // and wakes nobody.
  void publish(bool cursorSeen, bool picture) {
    if (!cursorSeen && !picture) return;
    std::unique_lock lock(m);
    if (cursorSeen) {
      haveCursor = true;
      // The bitmap is copied only when its number changed; a mere move updates the place and
      // visibility and spares up to 262144 bytes.
      if (cursor.serial != loopCursor.serial) {
        cursor = loopCursor;
      } else {
        cursor.visible = loopCursor.visible;
        cursor.x = loopCursor.x;
        cursor.y = loopCursor.y;
        cursor.hotX = loopCursor.hotX;
        cursor.hotY = loopCursor.hotY;
      }
    }
    if (!picture) return;
    frame.width = width;
    frame.height = height;
    frame.stride = width * 4;
    // The two pictures change places: the staged one is published, and the one before it becomes
    // the next staging memory. For the first picture there is no former one, so stageFrame
    // allocates again the next time.
    std::shared_ptr<const std::vector<uint8_t>> old = std::move(pixels);
    pixels = std::move(staging);
    staging = std::const_pointer_cast<std::vector<uint8_t>>(std::move(old));
    // Numbers start at 1, so 0 can stand for no picture yet.
    const bool first = ++frame.sequence == 1;
    // Released before waking the waiters, who need this mutex to go on.
    lock.unlock();
    cv.notify_all();
    if (first) LOG_INFO("screen-cast stream of node {}: first picture, {}x{}", options.nodeId, width, height);
  }

  static void onCoreError(void* data, uint32_t id, int, int res, const char* message) {
    auto* self = static_cast<Impl*>(data);
    // Only a broken connection of the core itself ends the stream here; errors on other objects
    // pass by.
    if (id == PW_ID_CORE && res == -EPIPE) self->fail(message ? message : "PipeWire went away");
  }
};

namespace {

// PipeWire keeps a pointer to this table, not a copy, so it has static storage. Callbacks left
// null are not called.
const pw_stream_events kStreamEvents = [] {
  pw_stream_events e{};
  e.version = PW_VERSION_STREAM_EVENTS;
  e.state_changed = &PipewireStream::Impl::onStateChanged;
  e.param_changed = &PipewireStream::Impl::onParamChanged;
  e.process = &PipewireStream::Impl::onProcess;
  return e;
}();

const pw_registry_events kRegistryEvents = [] {
  pw_registry_events e{};
  e.version = PW_VERSION_REGISTRY_EVENTS;
  e.global_remove = &PipewireStream::Impl::onGlobalRemove;
  return e;
}();

const pw_core_events kCoreEvents = [] {
  pw_core_events e{};
  e.version = PW_VERSION_CORE_EVENTS;
  e.error = &PipewireStream::Impl::onCoreError;
  return e;
}();

}  // namespace

// Builds everything in order under the loop's lock, since the loop thread is already running. On
// an early return the destructor of Impl releases whatever exists so far, which is why its members
// start as null.
std::unique_ptr<PipewireStream> PipewireStream::connect(const PipewireStreamOptions& options) {
  initPipewire();
  auto impl = std::make_unique<Impl>();
  impl->options = options;
  impl->loop = pw_thread_loop_new("pivra-pipewire", nullptr);
  if (!impl->loop) return nullptr;
  impl->context = pw_context_new(pw_thread_loop_get_loop(impl->loop), nullptr, 0);
  if (!impl->context) {
    // The descriptor has not been handed to PipeWire at this point, so it is closed here.
    if (options.fd >= 0) ::close(options.fd);
    return nullptr;
  }
  if (pw_thread_loop_start(impl->loop) < 0) {
    if (options.fd >= 0) ::close(options.fd);
    return nullptr;
  }
  pw_thread_loop_lock(impl->loop);
  // connect_fd takes the descriptor over, also when it fails.
  impl->core = options.fd >= 0 ? pw_context_connect_fd(impl->context, options.fd, nullptr, 0)
                               : pw_context_connect(impl->context, nullptr, 0);
  if (!impl->core) {
    // The lock must be given up before returning: the destructor stops the loop thread, and that
    // has to be done without holding it.
    pw_thread_loop_unlock(impl->loop);
    LOG_INFO("cannot reach PipeWire for node {}", options.nodeId);
    return nullptr;
  }
  pw_core_add_listener(impl->core, &impl->coreListener, &kCoreEvents, impl.get());
  // The node's removal from the remote is the surest word that the source is gone.
  impl->registry = pw_core_get_registry(impl->core, PW_VERSION_REGISTRY, 0);
  if (impl->registry) pw_registry_add_listener(impl->registry, &impl->registryListener, &kRegistryEvents, impl.get());
  impl->stream = pw_stream_new(impl->core, options.name.c_str(),
                               pw_properties_new(PW_KEY_MEDIA_TYPE, "Video", PW_KEY_MEDIA_CATEGORY, "Capture",
                                                 PW_KEY_MEDIA_ROLE, "Screen", nullptr));
  if (!impl->stream) {
    pw_thread_loop_unlock(impl->loop);
    return nullptr;
  }
  pw_stream_add_listener(impl->stream, &impl->streamListener, &kStreamEvents, impl.get());
  impl->pictureTimer = pw_loop_add_timer(pw_thread_loop_get_loop(impl->loop), &Impl::onPictureTimer, impl.get());
  impl->pauseTimer = pw_loop_add_timer(pw_thread_loop_get_loop(impl->loop), &Impl::onPauseTimer, impl.get());

  uint8_t buffer[1024];
  spa_pod_builder b = SPA_POD_BUILDER_INIT(buffer, sizeof(buffer));
  spa_rectangle fixed = SPA_RECTANGLE(options.width, options.height);
  spa_rectangle minSize = SPA_RECTANGLE(1, 1), maxSize = SPA_RECTANGLE(kMaxSide, kMaxSide);
  // Without a size asked for, 1920 x 1080 is only the preference within the range from 1 x 1 to
  // 16384 x 16384.
  spa_rectangle defSize = options.width ? fixed : SPA_RECTANGLE(1920, 1080);
  spa_fraction rate0 = SPA_FRACTION(0, 1), rateDef = SPA_FRACTION(30, 1), rateMax = SPA_FRACTION(360, 1);
  spa_pod_frame f;
  spa_pod_builder_push_object(&b, &f, SPA_TYPE_OBJECT_Format, SPA_PARAM_EnumFormat);
  // The first of the seven ids is the preferred one and the rest are the choices, so BGRx appears
  // twice. It is also a format that stageFrame can copy row by row.
  spa_pod_builder_add(&b, SPA_FORMAT_mediaType, SPA_POD_Id(SPA_MEDIA_TYPE_video), SPA_FORMAT_mediaSubtype,
                      SPA_POD_Id(SPA_MEDIA_SUBTYPE_raw), SPA_FORMAT_VIDEO_format,
                      SPA_POD_CHOICE_ENUM_Id(7, SPA_VIDEO_FORMAT_BGRx, SPA_VIDEO_FORMAT_BGRx, SPA_VIDEO_FORMAT_BGRA,
                                             SPA_VIDEO_FORMAT_RGBx, SPA_VIDEO_FORMAT_RGBA, SPA_VIDEO_FORMAT_xRGB,
                                             SPA_VIDEO_FORMAT_xBGR),
                      0);
  // A single fixed size leaves the other side no choice.
  if (options.width && options.height) {
    spa_pod_builder_add(&b, SPA_FORMAT_VIDEO_size, SPA_POD_Rectangle(&fixed), 0);
  } else {
    spa_pod_builder_add(&b, SPA_FORMAT_VIDEO_size, SPA_POD_CHOICE_RANGE_Rectangle(&defSize, &minSize, &maxSize), 0);
  }
  // A rate of 0/1 means a variable one: pictures come when there is something new. The maximum
  // rate below prefers 30 and allows up to 360.
  spa_pod_builder_add(&b, SPA_FORMAT_VIDEO_framerate, SPA_POD_CHOICE_RANGE_Fraction(&rate0, &rate0, &rateMax), 0);
  spa_pod_builder_add(&b, SPA_FORMAT_VIDEO_maxFramerate, SPA_POD_CHOICE_RANGE_Fraction(&rateDef, &rate0, &rateMax), 0);
  const auto* format = static_cast<const spa_pod*>(spa_pod_builder_pop(&b, &f));
  const auto* bytes = reinterpret_cast<const uint8_t*>(format);
  // The pod lies in the stack buffer above, so its header and body are copied for link(), which
  // uses them now and on each later link.
  impl->formatPod.assign(bytes, bytes + SPA_POD_SIZE(format));
  const int r = impl->link();
  pw_thread_loop_unlock(impl->loop);
  if (r < 0) {
    LOG_INFO("cannot connect to screen-cast node {} ({})", options.nodeId, spa_strerror(r));
    return nullptr;
  }
  // Only the owning pointer moves; the Impl stays at the address that the listeners and timers
  // were given.
  return std::unique_ptr<PipewireStream>(new PipewireStream(std::move(impl)));
}

PipewireStream::PipewireStream(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defined here because Impl must be a complete type to be destroyed.
PipewireStream::~PipewireStream() = default;

// `out` is input too: its sequence number names the picture the caller already has. Passing the
// same object again copies only a different picture and lets its memory be used again.
bool PipewireStream::copyNewestFrame(StreamFrame& out) const {
  std::shared_ptr<const std::vector<uint8_t>> bytes;
  {
    std::lock_guard lock(impl_->m);
    if (impl_->frame.sequence == 0 || impl_->frame.sequence == out.sequence) return false;
    out.width = impl_->frame.width;
    out.height = impl_->frame.height;
    out.stride = impl_->frame.stride;
    out.sequence = impl_->frame.sequence;
    bytes = impl_->pixels;
  }
  // Sharing ownership keeps these bytes from being reused for staging while they are copied
  // without the mutex.
  out.bgrx.assign(bytes->begin(), bytes->end());
  return true;
}

uint64_t PipewireStream::frameSequence() const { return impl_->sequence(); }

std::optional<StreamCursor> PipewireStream::cursor() const {
  std::lock_guard lock(impl_->m);
  if (!impl_->haveCursor) return std::nullopt;
  return impl_->cursor;
}

// The agreed size, 0 x 0 before there is one. After a change of format it can run ahead of the
// newest picture's size.
std::pair<int, int> PipewireStream::size() const {
  std::lock_guard lock(impl_->m);
  return {impl_->width, impl_->height};
}

// Waits for a picture with a higher number; 0 waits for the first. A failure ends the wait early,
// yet the answer is still true if a newer picture is there.
bool PipewireStream::waitForFrame(uint64_t sequence, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(impl_->m);
  return impl_->cv.wait_for(lock, timeout, [&] { return impl_->frame.sequence > sequence || impl_->failed; }) &&
         impl_->frame.sequence > sequence;
}

// Takes the loop's lock because it acts from outside the loop's thread. It does not count as a try
// in the waiting times, and does nothing after a failure.
void PipewireStream::linkAgain() {
  pw_thread_loop_lock(impl_->loop);
  impl_->linkAgain("a new picture is asked for");
  pw_thread_loop_unlock(impl_->loop);
}

bool PipewireStream::failed() const { return impl_->hasFailed(); }

void PipewireStream::setFailedHandler(std::function<void()> failed) {
  // The loop's lock keeps the handler from running while it is replaced.
  pw_thread_loop_lock(impl_->loop);
  impl_->failedHandler = std::move(failed);
  // If the stream failed before a handler was set, nobody was told, so the new handler is called
  // at once. That happens on the caller's thread and after unlocking, with a copy that a later
  // replacement cannot touch.
  auto now = impl_->hasFailed() ? impl_->failedHandler : nullptr;
  pw_thread_loop_unlock(impl_->loop);
  if (now) now();
}

}  // namespace pivra::wayland
