#pragma once
// The reverse stream's decoder: splits each access unit the receiver sends into NAL units (behind
// 3- or 4-byte start codes), keeps the last SPS and PPS, and decodes the slices, handing each
// picture to its delegate.
//
// Whatever the packet holds (an access unit, several, or one unit of one), parameter sets are
// stored and its slices are decoded picture by picture: a picture begins at its first slice
// (first_mb_in_slice 0), at a delimiter, or at an SEI or parameter set after a slice. A picture
// may go on in the next packets (a receiver that sends one slice a packet): the decoder keeps
// what it has of it and gives it out with the slice that completes it, so a picture whose last
// slice ends a packet is shown at once; one still lacking slices when the next picture begins
// (inside a packet or at the start of the next) is ended there with what came. The stored
// parameter sets go in front of every IDR picture, so a receiver that changes its picture size
// is followed at its next key frame.
//
// Main queue only (the reverse screen decodes there).

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "platform/codec/annexb.h"
#include "platform/codec/h264_decoder.h"
#include "platform/codec/picture.h"

namespace pivra {

class VideoH264Decoder;

class VideoH264DecoderDelegate {
 public:
  virtual ~VideoH264DecoderDelegate() = default;
  // One decoded picture, on the thread that decoded it.
  virtual void decoderDidDecodingFrame(VideoH264Decoder& decoder, const codec::I420BufferPtr& picture) = 0;
};

class VideoH264Decoder {
 public:
  VideoH264Decoder() = default;
  ~VideoH264Decoder();
  VideoH264Decoder(const VideoH264Decoder&) = delete;
  VideoH264Decoder& operator=(const VideoH264Decoder&) = delete;

  void setDelegate(std::weak_ptr<VideoH264DecoderDelegate> delegate) { delegate_ = std::move(delegate); }

  // One packet's payload: access units or part of one, with a start code in front of every unit.
  void decodeNalu(const uint8_t* bytes, uint32_t size);
  // One NAL unit behind a 4-byte big-endian length, `size` bytes in all (the length field itself
  // is not read). The picture, or null.
  codec::I420BufferPtr decodeWithSize(const uint8_t* unit, size_t size);
  // Opens the decoding session once both parameter sets are known. True when a session exists
  // or was attempted (a failed open is logged and leaves no session); false while a set is
  // missing.
  bool initH264Decoder();
  void stopDecode();

  // State, for the screen's logs and for tests.
  const codec::Bytes& sps() const { return sps_; }
  const codec::Bytes& pps() const { return pps_; }
  int64_t spsSize() const { return static_cast<int64_t>(sps_.size()); }
  int64_t ppsSize() const { return static_cast<int64_t>(pps_.size()); }
  bool hasSession() const { return static_cast<bool>(deocderSession_); }

 private:
  // Slices of one picture (without start codes), all of it or a part; the picture, or null
  // while it lacks slices.
  codec::I420BufferPtr decodeSlices(std::span<const std::span<const uint8_t>> slices);
  // The next picture begins: the one still lacking slices ends with what came.
  void endOpenPicture();
  // The picture of a decode call to the delegate; null when there is none.
  codec::I420BufferPtr deliver(codec::H264DecodeResult r);

  std::unique_ptr<codec::H264Decoder> deocderSession_;
  codec::Bytes sps_;  // without start code; growable: an SPS may be longer than 64 bytes
  codec::Bytes pps_;
  std::weak_ptr<VideoH264DecoderDelegate> delegate_;
  // Slices of a picture went to the decoder and it has not given the picture out yet.
  bool pictureOpen_ = false;
};

}  // namespace pivra
