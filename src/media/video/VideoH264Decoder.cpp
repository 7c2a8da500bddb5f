#include "media/video/VideoH264Decoder.h"

#include "platform/log/log.h"

namespace pivra {

namespace {

constexpr size_t kStartCodeSize = 4;
constexpr uint8_t kStartCode[kStartCodeSize] = {0, 0, 0, 1};

void putLength(uint8_t* at, uint32_t length) {
  at[0] = static_cast<uint8_t>(length >> 24);
  at[1] = static_cast<uint8_t>(length >> 16);
  at[2] = static_cast<uint8_t>(length >> 8);
  at[3] = static_cast<uint8_t>(length);
}

uint8_t typeAt(std::span<const uint8_t> bytes, size_t index) {
  return index < bytes.size() ? (bytes[index] & 0x1F) : 0;
}

}  // namespace

VideoH264Decoder::~VideoH264Decoder() { stopDecode(); }

void VideoH264Decoder::decodeNalu(const uint8_t* bytes, uint32_t size) {
  if (!bytes || size == 0) return;
  std::span<const uint8_t> unit(bytes, size);
  // A prefix unit (4-byte start code, 1 header byte, 3 extension bytes, another start code
  // follows): the rest is split the same way. A loop, not a call per prefix: the receiver
  // decides how many there are.
  constexpr size_t kPrefixUnitSize = 9;
  while (unit.size() > kStartCodeSize && (unit[4] & 0x1F) == 14) {
    if (unit.size() <= kPrefixUnitSize) return;
    unit = unit.subspan(kPrefixUnitSize);
  }
  // The type byte sits behind the start code: a unit too short to hold it is nothing to decode.
  if (unit.size() <= kStartCodeSize) return;
  const uint8_t type = unit[4] & 0x1F;

  if (type == codec::kNalSlice) {
    decodeUnitWithStartCode(unit);
    return;
  }

  // Collect units between 4-byte start codes; a unit ends where the next start code begins.
  scratch_.clear();
  scratch_.reserve(unit.size());
  int zeros = 0;
  for (size_t i = 0; i < unit.size(); ++i) {
    const uint8_t b = unit[i];
    scratch_.push_back(b);
    if (b == 0) {
      ++zeros;
      continue;
    }
    const bool startCodeEnds = b == 1 && zeros >= 3 && scratch_.size() > kStartCodeSize;
    zeros = 0;
    if (!startCodeEnds) continue;

    // scratch_ = finished unit + 00 00 00 01
    std::span<const uint8_t> finished(scratch_.data(), scratch_.size() - kStartCodeSize);
    handleCollectedUnit(finished);
    const size_t codeAt = i + 1 - kStartCodeSize;
    const uint8_t next = typeAt(unit, i + 1);
    if (next == codec::kNalIdrSlice) {
      // The IDR slice and everything after it: one unit to the end of the access unit.
      decodeUnitWithStartCode(unit.subspan(codeAt));
      scratch_.clear();
      return;
    }
    if (next == codec::kNalSlice) {
      decodeUnitWithStartCode(unit);
      scratch_.clear();
      return;
    }
    scratch_.assign(kStartCode, kStartCode + kStartCodeSize);
  }
  handleCollectedUnit(scratch_);
  scratch_.clear();
  scratch_.shrink_to_fit();
}

void VideoH264Decoder::handleCollectedUnit(std::span<const uint8_t> unit) {
  if (unit.size() <= kStartCodeSize) return;
  const uint8_t type = unit[4] & 0x1F;
  switch (type) {
    case codec::kNalSps:
      sps_.assign(unit.begin() + kStartCodeSize, unit.end());
      break;
    case codec::kNalPps:
      pps_.assign(unit.begin() + kStartCodeSize, unit.end());
      break;
    case codec::kNalSlice:
    case codec::kNalIdrSlice: {
      // Copy out first: the unit may point into scratch_.
      codec::Bytes copy(unit.begin(), unit.end());
      decodeUnitWithStartCode(copy);
      break;
    }
    default:
      break;
  }
}

void VideoH264Decoder::decodeUnitWithStartCode(std::span<const uint8_t> unit) {
  if (unit.size() <= kStartCodeSize) return;
  codec::Bytes prefixed(unit.begin(), unit.end());
  putLength(prefixed.data(), static_cast<uint32_t>(prefixed.size() - kStartCodeSize));
  decodeWithSize(prefixed.data(), prefixed.size());
}

codec::I420BufferPtr VideoH264Decoder::decodeWithSize(const uint8_t* unit, size_t size) {
  if (!unit || size <= kStartCodeSize) return nullptr;
  initH264Decoder();
  if (!deocderSession_ || sps_.empty() || pps_.empty()) return nullptr;

  // Annex-B for the decoder; the parameter sets go in front of every IDR slice.
  codec::Bytes annexB;
  const bool idr = (unit[4] & 0x1F) == codec::kNalIdrSlice;
  annexB.reserve(size + (idr ? sps_.size() + pps_.size() + 2 * kStartCodeSize : 0));
  if (idr) {
    annexB.insert(annexB.end(), kStartCode, kStartCode + kStartCodeSize);
    annexB.insert(annexB.end(), sps_.begin(), sps_.end());
    annexB.insert(annexB.end(), kStartCode, kStartCode + kStartCodeSize);
    annexB.insert(annexB.end(), pps_.begin(), pps_.end());
  }
  annexB.insert(annexB.end(), kStartCode, kStartCode + kStartCodeSize);
  annexB.insert(annexB.end(), unit + kStartCodeSize, unit + size);

  codec::H264DecodeResult r = deocderSession_->decode(annexB);
  switch (r.status) {
    case codec::H264DecodeStatus::Picture:
      break;
    case codec::H264DecodeStatus::NoPicture:
      return nullptr;
    case codec::H264DecodeStatus::BadData:
      LOG_ERROR("IOS8VT: decode failed status={}(Bad data)", r.error);
      return nullptr;
    case codec::H264DecodeStatus::InvalidSession:
      LOG_ERROR("IOS8VT: Invalid session, reset decoder session");
      stopDecode();
      initH264Decoder();
      return nullptr;
    case codec::H264DecodeStatus::Failed:
      LOG_ERROR("IOS8VT: decode failed status={}", r.error);
      return nullptr;
  }
  if (auto delegate = delegate_.lock()) delegate->decoderDidDecodingFrame(*this, r.picture);
  return r.picture;
}

bool VideoH264Decoder::initH264Decoder() {
  if (deocderSession_) return true;
  if (sps_.empty() || pps_.empty()) return false;
  codec::H264DecoderOpenResult opened = codec::openH264Decoder(codec::ParameterSets{sps_, pps_});
  if (!opened.decoder) {
    LOG_ERROR("IOS8VT: reset decoder session failed status={} ({})", opened.error, opened.reason);
    return true;
  }
  deocderSession_ = std::move(opened.decoder);
  return true;
}

void VideoH264Decoder::stopDecode() { deocderSession_.reset(); }

}  // namespace pivra
