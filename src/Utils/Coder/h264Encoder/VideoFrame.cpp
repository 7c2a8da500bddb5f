/*
 * Guards one SPS/PPS pair with a mutex and lays out the units to send for a frame. An empty SPS
 * means that no pair is stored, so storeIfEmpty and nalUnitsInSendOrder test the SPS alone, even
 * when dropSps has left a PPS behind.
 */
#include "Utils/Coder/h264Encoder/VideoFrame.h"

namespace pivra {

bool ParameterSetStore::storeIfEmpty(const Bytes& sps, const Bytes& pps) {
  std::lock_guard lock(mutex_);
  if (!sets_.sps.empty()) return false;
  sets_.sps = sps;
  sets_.pps = pps;
  return true;
}

void ParameterSetStore::replace(const Bytes& sps, const Bytes& pps) {
  std::lock_guard lock(mutex_);
  sets_.sps = sps;
  sets_.pps = pps;
}

void ParameterSetStore::drop() {
  std::lock_guard lock(mutex_);
  sets_ = {};
}

void ParameterSetStore::dropSps() {
  std::lock_guard lock(mutex_);
  sets_.sps.clear();
}

bool ParameterSetStore::hasSps() const {
  std::lock_guard lock(mutex_);
  return !sets_.sps.empty();
}

codec::ParameterSets ParameterSetStore::snapshot() const {
  std::lock_guard lock(mutex_);
  // Returns a copy, which stays whole when another thread replaces the pair.
  return sets_;
}

std::vector<std::span<const uint8_t>> nalUnitsInSendOrder(const VideoFrame& frame,
                                                          const codec::ParameterSets& stored) {
  std::vector<std::span<const uint8_t>> out;
  if (frame.isKeyFrame && frame.firstInAccessUnit && !stored.sps.empty()) {
    out.emplace_back(stored.sps);
    out.emplace_back(stored.pps);
  }
  out.emplace_back(frame.data);
  return out;
}

}  // namespace pivra
