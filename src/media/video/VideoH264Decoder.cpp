#include "media/video/VideoH264Decoder.h"

#include "platform/log/log.h"

namespace pivra {

namespace {

constexpr size_t kStartCodeSize = 4;
constexpr uint8_t kStartCode[kStartCodeSize] = {0, 0, 0, 1};

// Whether `nal` begins a new access unit when it follows a slice of the one being gathered: a
// picture's first slice (first_mb_in_slice, the slice header's first Exp-Golomb number, is 0:
// the single bit 1), a delimiter, or the units that may only come before a picture's slices
// (SEI, parameter sets, and the types 14 to 18 kept for extensions).
bool startsAccessUnit(std::span<const uint8_t> nal) {
  switch (codec::nalType(nal)) {
    case codec::kNalSlice:
    case codec::kNalIdrSlice:
      return nal.size() > 1 && (nal[1] & 0x80);
    case codec::kNalAud:
    case codec::kNalSei:
    case codec::kNalSps:
    case codec::kNalPps:
    case 14:
    case 15:
    case 16:
    case 17:
    case 18:
      return true;
    default:
      return false;
  }
}

}  // namespace

VideoH264Decoder::~VideoH264Decoder() { stopDecode(); }

void VideoH264Decoder::decodeNalu(const uint8_t* bytes, uint32_t size) {
  if (!bytes || size == 0) return;
  // Units are found at 3-byte start codes as well as 4-byte ones: encoders use both within one
  // access unit (libx264 puts 3-byte codes in front of its SEI and its slices). Read only at
  // 4-byte codes, the key picture's IDR slice went into the unit before it and was never decoded,
  // so every later picture was predicted from a picture the decoder did not have.
  //
  // A packet may hold more than one picture (a receiver that frames at 4-byte start codes only
  // while its encoder writes 3-byte ones): each picture in it is decoded by itself. The slices at
  // the packet's end go to the decoder too: a picture they complete comes out now, the rest of
  // one they begin or continue may come in the next packet.
  std::vector<std::span<const uint8_t>> slices;
  for (const auto nal : codec::splitAnnexB({bytes, size})) {
    // Decoded before a parameter set that follows it is stored: that set is the next picture's.
    if (startsAccessUnit(nal)) {
      if (!slices.empty()) {
        decodeSlices(slices);
        slices.clear();
      }
      endOpenPicture();
    }
    switch (codec::nalType(nal)) {
      case codec::kNalSps:
        sps_.assign(nal.begin(), nal.end());
        break;
      case codec::kNalPps:
        pps_.assign(nal.begin(), nal.end());
        break;
      case codec::kNalSlice:
      case codec::kNalIdrSlice:
        slices.push_back(nal);
        break;
      default:  // SEI, delimiters, prefix units: nothing to decode
        break;
    }
  }
  if (!slices.empty()) decodeSlices(slices);
}

codec::I420BufferPtr VideoH264Decoder::decodeWithSize(const uint8_t* unit, size_t size) {
  if (!unit || size <= kStartCodeSize) return nullptr;
  const std::span<const uint8_t> nal(unit + kStartCodeSize, size - kStartCodeSize);
  return decodeSlices({&nal, 1});
}

codec::I420BufferPtr VideoH264Decoder::decodeSlices(std::span<const std::span<const uint8_t>> slices) {
  initH264Decoder();
  if (!deocderSession_ || sps_.empty() || pps_.empty() || slices.empty()) return nullptr;

  // One Annex-B unit for the decoder, the slices together; the stored parameter sets go in front
  // of an IDR picture's first slice.
  const bool idr = codec::nalType(slices.front()) == codec::kNalIdrSlice && startsAccessUnit(slices.front());
  size_t bytes = 0;
  for (const auto& s : slices) bytes += kStartCodeSize + s.size();
  codec::Bytes annexB;
  annexB.reserve(bytes + (idr ? sps_.size() + pps_.size() + 2 * kStartCodeSize : 0));
  auto append = [&](std::span<const uint8_t> nal) {
    annexB.insert(annexB.end(), kStartCode, kStartCode + kStartCodeSize);
    annexB.insert(annexB.end(), nal.begin(), nal.end());
  };
  if (idr) {
    append(sps_);
    append(pps_);
  }
  for (const auto& s : slices) append(s);

  codec::H264DecodeResult r = deocderSession_->decode(annexB);
  pictureOpen_ = r.status != codec::H264DecodeStatus::Picture;
  return deliver(std::move(r));
}

void VideoH264Decoder::endOpenPicture() {
  if (!pictureOpen_) return;
  pictureOpen_ = false;
  if (deocderSession_) deliver(deocderSession_->endPicture());
}

codec::I420BufferPtr VideoH264Decoder::deliver(codec::H264DecodeResult r) {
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
  codec::H264DecoderOpenResult opened =
      codec::openH264Decoder(codec::ParameterSets{sps_, pps_}, codec::kH264DecoderMaxPixels, /*pieces=*/true);
  if (!opened.decoder) {
    LOG_ERROR("IOS8VT: reset decoder session failed status={} ({})", opened.error, opened.reason);
    return true;
  }
  deocderSession_ = std::move(opened.decoder);
  return true;
}

void VideoH264Decoder::stopDecode() {
  deocderSession_.reset();
  pictureOpen_ = false;
}

}  // namespace pivra
