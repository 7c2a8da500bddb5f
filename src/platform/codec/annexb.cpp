/*
 * Finds the NAL units in H.264 data and picks the parameter sets out of a codec's extradata.
 * splitAnnexB() returns views into the caller's buffer, so that buffer must outlive them, while
 * the ParameterSets are copies. parameterSetsFromExtradata() tells the two layouts apart by the
 * first byte and either parses the record or goes through the split units.
 */
#include "platform/codec/annexb.h"

namespace pivra::codec {

std::vector<std::span<const uint8_t>> splitAnnexB(std::span<const uint8_t> s) {
  std::vector<std::span<const uint8_t>> units;
  const size_t n = s.size();
  constexpr size_t kNone = static_cast<size_t>(-1);
  // Index of the first 00 00 01 at or after `from`.
  auto findStartCode = [&](size_t from) -> size_t {
    for (size_t i = from; i + 2 < n; ++i) {
      if (s[i] == 0 && s[i + 1] == 0 && s[i + 2] == 1) return i;
    }
    return kNone;
  };
  size_t code = findStartCode(0);
  while (code != kNone) {
    // In 00 00 00 01 67 AA 00 00 00 01 68 the first code is found at 1 and the next at 7; trimming
    // the zero at 6 leaves the unit 67 AA.
    size_t start = code + 3;
    size_t next = findStartCode(start);
    size_t end = next == kNone ? n : next;
    while (end > start && s[end - 1] == 0) --end;  // leading zero of a 4-byte code, padding
    if (end > start) units.push_back(s.subspan(start, end - start));
    code = next;
  }
  return units;
}

namespace {

ParameterSets fromAvcC(std::span<const uint8_t> d) {
  ParameterSets out;
  // version(1) profile(1) compat(1) level(1) lengthSize(1) numSps(1) {len(2) sps}... numPps(1) {len(2) pps}...
  size_t pos = 5;
  // Each length is checked before it is used, so a cut-off record returns the sets read so far.
  if (d.size() < pos + 1) return out;
  size_t numSps = d[pos++] & 0x1F;
  for (size_t i = 0; i < numSps; ++i) {
    if (pos + 2 > d.size()) return out;
    size_t len = (size_t(d[pos]) << 8) | d[pos + 1];
    pos += 2;
    if (pos + len > d.size()) return out;
    if (out.sps.empty()) out.sps.assign(d.begin() + pos, d.begin() + pos + len);
    pos += len;
  }
  if (pos + 1 > d.size()) return out;
  size_t numPps = d[pos++];
  for (size_t i = 0; i < numPps; ++i) {
    if (pos + 2 > d.size()) return out;
    size_t len = (size_t(d[pos]) << 8) | d[pos + 1];
    pos += 2;
    if (pos + len > d.size()) return out;
    if (out.pps.empty()) out.pps.assign(d.begin() + pos, d.begin() + pos + len);
    pos += len;
  }
  return out;
}

}  // namespace

ParameterSets parameterSetsFromExtradata(std::span<const uint8_t> d) {
  // An avcC record starts with version 1, an Annex-B stream with a zero byte.
  if (!d.empty() && d[0] == 1) return fromAvcC(d);
  ParameterSets out;
  for (auto nal : splitAnnexB(d)) {
    uint8_t t = nalType(nal);
    if (t == kNalSps && out.sps.empty()) out.sps.assign(nal.begin(), nal.end());
    if (t == kNalPps && out.pps.empty()) out.pps.assign(nal.begin(), nal.end());
  }
  return out;
}

}  // namespace pivra::codec
