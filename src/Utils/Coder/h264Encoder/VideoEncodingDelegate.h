#pragma once
// What the encoder hands to its delegate. Both calls come on the thread that submitted the
// picture (the capture thread), in encoding order; a delegate overrides the ones it wants.

#include "Utils/Coder/h264Encoder/VideoFrame.h"

namespace pivra {

class HardwareVideoEncoder;

class VideoEncodingDelegate {
 public:
  virtual ~VideoEncodingDelegate() = default;
  // A new pair of parameter sets, before the first NAL unit of the key picture they belong to.
  virtual void videoEncoderVideoSpsVideoPps(HardwareVideoEncoder& encoder, const Bytes& sps, const Bytes& pps) {}
  // One NAL unit.
  virtual void videoEncoderVideoFrameKeyFrame(HardwareVideoEncoder& encoder, const VideoFrame& frame,
                                              bool keyFrame) {}
};

}  // namespace pivra
