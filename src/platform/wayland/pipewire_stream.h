#pragma once
// A PipeWire video stream consumer for screen casts: it connects to one node (of the portal's
// remote, or of the compositor's own screen cast), takes frames in shared memory (BGRx and its
// relatives, converted to B, G, R, X bytes), and keeps the newest frame and the pointer's
// metadata. Compositors send a frame only when something changed, so readers take the newest
// one as often as they like.
//
// Its own thread (PipeWire's thread loop) receives; every accessor may be called from any thread.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace pivra::wayland {

struct StreamFrame {
  int width = 0;
  int height = 0;
  int stride = 0;          // bytes per row (width * 4)
  std::vector<uint8_t> bgrx;
  uint64_t sequence = 0;   // 1 for the first frame, counts up
};

// The pointer as the stream's metadata describes it, in the stream's pixel coordinates.
struct StreamCursor {
  bool visible = false;
  int32_t x = 0;
  int32_t y = 0;
  int32_t hotX = 0;
  int32_t hotY = 0;
  int width = 0;
  int height = 0;
  std::vector<uint32_t> argb;  // premultiplied 0xAARRGGBB, width x height
  uint32_t serial = 0;         // changes when the picture changes
};

struct PipewireStreamOptions {
  int fd = -1;             // a remote handed out by the portal (taken over); -1: the default daemon
  uint32_t nodeId = 0;
  // A size the stream must take (a virtual monitor gets its size from its consumer); 0: any.
  uint32_t width = 0;
  uint32_t height = 0;
  std::string name = "pivracast";
  // A stream paused this long after it has streamed counts as gone (the compositor stopped
  // sending, or its node went); 0: a pause never ends it.
  std::chrono::milliseconds longestPause{0};
};

class PipewireStream {
 public:
  // Null when PipeWire cannot be reached; the connection to the node is made asynchronously.
  static std::unique_ptr<PipewireStream> connect(const PipewireStreamOptions& options);
  ~PipewireStream();
  PipewireStream(const PipewireStream&) = delete;
  PipewireStream& operator=(const PipewireStream&) = delete;

  // Copies the newest frame into `out` when it is newer than `out.sequence`; false when there
  // is no newer frame.
  bool copyNewestFrame(StreamFrame& out) const;
  uint64_t frameSequence() const;
  std::optional<StreamCursor> cursor() const;
  // Size of the negotiated format; 0 x 0 before negotiation.
  std::pair<int, int> size() const;
  // Until a frame newer than `sequence` arrived, or the time-out.
  bool waitForFrame(uint64_t sequence, std::chrono::milliseconds timeout) const;
  // The stream was refused or went away (the node was removed, the remote closed, or it stayed
  // paused longer than its options allow).
  bool failed() const;
  // Runs once, on the stream's own thread, when it fails; at once (on the caller's thread) when
  // it has already. Once this returns, a handler it replaced is not running and never runs.
  void setFailedHandler(std::function<void()> failed);
  // Links to the node again: the compositor paints a picture for a new link. The stream does
  // this itself when no picture follows its start (see picture_wait.h).
  void linkAgain();

  struct Impl;

 private:
  explicit PipewireStream(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace pivra::wayland
