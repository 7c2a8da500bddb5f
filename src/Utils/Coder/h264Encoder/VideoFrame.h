#pragma once
// One encoded H.264 NAL unit as the encoder hands it to its delegate.

#include <cstdint>
#include <mutex>
#include <span>
#include <vector>

#include "platform/codec/annexb.h"

namespace pivra {

using Bytes = std::vector<uint8_t>;

struct VideoFrame {
  uint64_t timestamp = 0;  // capture time in milliseconds handed to the encode call
  Bytes data;              // the NAL unit, without start code or length prefix
  bool isKeyFrame = false; // the picture it belongs to is a sync sample
  Bytes sps;               // the encoder's parameter sets at that moment
  Bytes pps;
  // First NAL unit of its picture. A picture may be cut into several slices (one per encoder
  // thread); parameter sets go in front of the first one only, never between slices.
  bool firstInAccessUnit = true;
};

// A pair of parameter sets shared between the encoder's thread and the threads that drop or
// read it; each access is whole.
class ParameterSetStore {
 public:
  // Stores the pair when no SPS is stored; true when it stored.
  bool storeIfEmpty(const Bytes& sps, const Bytes& pps);
  void replace(const Bytes& sps, const Bytes& pps);
  void drop();     // both
  void dropSps();  // the PPS stays until the next pair replaces it
  bool hasSps() const;
  codec::ParameterSets snapshot() const;

 private:
  mutable std::mutex mutex_;
  codec::ParameterSets sets_;
};

// The units to send for one delivered NAL unit, in order: for the first unit of a key picture
// the stored SPS and PPS, then the unit itself (only the unit when no SPS is stored). The spans
// point into `frame` and `stored`; keep both alive while using them.
std::vector<std::span<const uint8_t>> nalUnitsInSendOrder(const VideoFrame& frame,
                                                          const codec::ParameterSets& stored);
// Spans into temporaries would dangle.
std::vector<std::span<const uint8_t>> nalUnitsInSendOrder(const VideoFrame&, codec::ParameterSets&&) = delete;
std::vector<std::span<const uint8_t>> nalUnitsInSendOrder(VideoFrame&&, const codec::ParameterSets&) = delete;

}  // namespace pivra
