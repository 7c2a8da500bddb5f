#pragma once
// H.264 byte-stream helpers shared by the encoders and decoders of this layer.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace pivra::codec {

using Bytes = std::vector<uint8_t>;

enum NalType : uint8_t {
  kNalSlice = 1,
  kNalIdrSlice = 5,
  kNalSei = 6,
  kNalSps = 7,
  kNalPps = 8,
  kNalAud = 9,
};

inline uint8_t nalType(std::span<const uint8_t> nal) { return nal.empty() ? 0 : (nal[0] & 0x1F); }

// Splits an Annex-B byte stream into its NAL units (without start codes). Both 3-byte
// (00 00 01) and 4-byte (00 00 00 01) start codes are recognised; the zero bytes in front of a
// start code belong to no unit. Bytes before the first start code are ignored; empty units are
// skipped.
std::vector<std::span<const uint8_t>> splitAnnexB(std::span<const uint8_t> stream);

struct ParameterSets {
  Bytes sps;
  Bytes pps;
  bool complete() const { return !sps.empty() && !pps.empty(); }
  bool operator==(const ParameterSets&) const = default;
};

// The first SPS and PPS of a codec's global header, which comes either as an Annex-B stream or
// as an 'avcC' record. Missing or malformed: the missing part stays empty.
ParameterSets parameterSetsFromExtradata(std::span<const uint8_t> extradata);

}  // namespace pivra::codec
