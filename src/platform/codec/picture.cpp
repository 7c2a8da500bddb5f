/*
 * Allocates packed I420 buffers, lends them out as views, and fills one from a view at the size
 * the destination already has.
 */
#include "platform/codec/picture.h"

#include <libyuv.h>

namespace pivra::codec {

I420Buffer::I420Buffer(int width, int height) {
  if (width <= 0 || height <= 0) return;
  width_ = width;
  height_ = height;
  // planeY() and planeUV() read width_ and height_, so those are set first. A 5 x 3 picture takes
  // 15 luma bytes and two chroma planes of 3 x 2, 27 in all.
  data_.assign(planeY() + 2 * planeUV(), 0);
}

I420View I420Buffer::view() const {
  if (empty()) return {};
  return I420View{dataY(), dataU(), dataV(), strideY(), strideUV(), strideUV(), width_, height_};
}

bool scaleI420(const I420View& src, I420Buffer& dst) {
  if (!src.valid() || dst.empty()) return false;
  if (src.width == dst.width() && src.height == dst.height()) {
    libyuv::I420Copy(src.y, src.strideY, src.u, src.strideU, src.v, src.strideV, dst.dataY(), dst.strideY(),
                     dst.dataU(), dst.strideUV(), dst.dataV(), dst.strideUV(), dst.width(), dst.height());
    return true;
  }
  return libyuv::I420Scale(src.y, src.strideY, src.u, src.strideU, src.v, src.strideV, src.width, src.height,
                           dst.dataY(), dst.strideY(), dst.dataU(), dst.strideUV(), dst.dataV(), dst.strideUV(),
                           dst.width(), dst.height(), libyuv::kFilterBox) == 0;
}

}  // namespace pivra::codec
