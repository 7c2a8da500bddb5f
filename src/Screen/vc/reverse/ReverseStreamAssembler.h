#pragma once
// Cuts the live channel's byte chunks into the receiver's packets: a 16-byte header whose bytes
// 12 to 15 give the payload length (big-endian; the other header bytes are not read), then the
// payload, one H.264 access unit.
//
// The length comes from the peer: a length above kMaxPayload drops everything buffered (the
// stream is then read as if a header came next) instead of collecting up to 4 GiB. A receiver
// sending garbage gets one log line per burst of such rejections, not one each.
// Not thread-safe; the reverse screen calls it under its lock.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "platform/log/log.h"

namespace pivra::reverse {

// Whether an access unit (4-byte or 3-byte start codes) holds an IDR slice or an SPS: where
// decoding can start again after units were dropped.
bool containsKeyFrame(std::span<const uint8_t> accessUnit);

class ReverseStreamAssembler {
 public:
  using Bytes = std::vector<uint8_t>;
  static constexpr size_t kHeaderSize = 16;
  // Ample for one access unit of a 1080p picture.
  static constexpr uint64_t kMaxPayload = 8ull * 1024 * 1024;

  // Appends a chunk; returns the packets it completed, in order.
  std::vector<Bytes> append(std::span<const uint8_t> chunk);

  size_t buffered() const { return bufferData_.size(); }
  size_t bufferCapacity() const { return bufferData_.capacity(); }
  uint64_t rejectedPackets() const { return rejected_; }
  void clear();

 private:
  Bytes bufferData_;
  uint64_t rejected_ = 0;
  log::Throttle rejectLog_;
};

}  // namespace pivra::reverse
