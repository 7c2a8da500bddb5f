#pragma once
// The H.264 decoder of the host: libavcodec's software decoder, fed one Annex-B access unit at a
// time and answering with the picture it completes, without frame delay (no reordering, one
// thread), so a unit in gives its picture out at once.
//
// Opened for pictures in pieces, it may be fed a picture's slices over several calls: the call
// that decodes the picture's last macroblock row gives the picture out (libavcodec's chunk mode),
// and endPicture() ends one whose last slices never come, with what it has.
//
// One decoder object is used from one thread at a time.

#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "platform/codec/annexb.h"
#include "platform/codec/picture.h"

namespace pivra::codec {

enum class H264DecodeStatus {
  Picture,         // `picture` holds the decoded picture
  NoPicture,       // accepted, nothing to show yet (e.g. no key frame seen)
  BadData,         // the decoder rejected the bytes
  InvalidSession,  // the decoder can take no more input; open a new one
  Failed,          // any other error (see `error`)
};

struct H264DecodeResult {
  H264DecodeStatus status = H264DecodeStatus::NoPicture;
  int error = 0;  // libavcodec error code for BadData, InvalidSession and Failed
  I420BufferPtr picture;
};

class H264Decoder {
 public:
  virtual ~H264Decoder() = default;
  // One access unit with a start code in front of every NAL unit (opened for pieces: units of one
  // picture, the rest of it maybe to come).
  virtual H264DecodeResult decode(std::span<const uint8_t> accessUnit) = 0;
  // Opened for pieces: the picture begun and not given out is ended as it stands (the parts it
  // lacks concealed) and given out. Nothing otherwise.
  virtual H264DecodeResult endPicture() { return {}; }
};

struct H264DecoderOpenResult {
  std::unique_ptr<H264Decoder> decoder;
  int error = 0;       // negative libavcodec error code when no decoder opened
  std::string reason;  // readable reason for the log
};

// The largest picture decoded, in pixels (8K UHD). A peer's parameter sets may announce up to
// 16384 x 16384 and more: each picture would take hundreds of megabytes and seconds to clear.
inline constexpr int64_t kH264DecoderMaxPixels = int64_t{7680} * 4320;

// `sets` become the decoder's global header; in-band parameter sets replace them later.
// Pictures of more than `maxPixels` are refused (no picture, an error status). `pieces`: see
// above.
H264DecoderOpenResult openH264Decoder(const ParameterSets& sets, int64_t maxPixels = kH264DecoderMaxPixels,
                                      bool pieces = false);

}  // namespace pivra::codec
