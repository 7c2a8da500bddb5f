/*
 * Rebuilds packets from chunks that may split them anywhere: bytes collect in a buffer, complete
 * payloads are copied out and the remainder waits for the next call.
 */
#include "Screen/vc/reverse/ReverseStreamAssembler.h"

#include "platform/codec/annexb.h"
#include "platform/log/log.h"

namespace pivra::reverse {

std::vector<ReverseStreamAssembler::Bytes> ReverseStreamAssembler::append(std::span<const uint8_t> chunk) {
  std::vector<Bytes> packets;
  bufferData_.insert(bufferData_.end(), chunk.begin(), chunk.end());
  size_t pos = 0;
  // More than a header is needed: a header alone waits, even with a length of 0.
  while (bufferData_.size() - pos > kHeaderSize) {
    const uint8_t* h = bufferData_.data() + pos;
    // Bytes 00 01 00 00 give a payload of 65536 and a total of 65552.
    const uint64_t length = (uint64_t(h[12]) << 24) | (uint64_t(h[13]) << 16) | (uint64_t(h[14]) << 8) | h[15];
    if (length > kMaxPayload) {
      ++rejected_;
      if (auto held = rejectLog_.pass())
        LOG_WARN("reverse stream: packet of {} bytes rejected, {} buffered bytes dropped{}", length,
                 bufferData_.size() - pos, log::heldBack(*held));
      // Packets already cut in this call are still returned; only the buffer is lost.
      clear();
      return packets;
    }
    const uint64_t total = kHeaderSize + length;  // 64 bits: no wrap-around
    if (bufferData_.size() - pos < total) break;
    packets.emplace_back(bufferData_.begin() + static_cast<ptrdiff_t>(pos + kHeaderSize),
                         bufferData_.begin() + static_cast<ptrdiff_t>(pos + total));
    pos += static_cast<size_t>(total);
  }
  // Erased once after the loop, so the remaining bytes move once and not per packet.
  if (pos > 0) bufferData_.erase(bufferData_.begin(), bufferData_.begin() + static_cast<ptrdiff_t>(pos));
  return packets;
}

bool containsKeyFrame(std::span<const uint8_t> accessUnit) {
  for (const auto nal : codec::splitAnnexB(accessUnit)) {
    const uint8_t type = codec::nalType(nal);
    if (type == codec::kNalIdrSlice || type == codec::kNalSps) return true;
  }
  return false;
}

void ReverseStreamAssembler::clear() {
  // Swapping with an empty vector gives the memory back, whereas vector::clear() would keep the
  // capacity.
  Bytes().swap(bufferData_);
}

}  // namespace pivra::reverse
