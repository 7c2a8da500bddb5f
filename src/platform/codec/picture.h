#pragma once
// Planar 4:2:0 pictures as the capture hands them to the encoders (and decoders hand them back).

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace pivra::codec {

// A borrowed I420 picture: three planes with their row lengths in bytes.
struct I420View {
  const uint8_t* y = nullptr;
  const uint8_t* u = nullptr;
  const uint8_t* v = nullptr;
  int strideY = 0;
  int strideU = 0;
  int strideV = 0;
  int width = 0;
  int height = 0;

  bool valid() const { return y && u && v && width > 0 && height > 0; }
};

// An owned I420 picture, tightly packed (chroma planes of ceil(w/2) x ceil(h/2)).
class I420Buffer {
 public:
  I420Buffer() = default;
  I420Buffer(int width, int height);

  int width() const { return width_; }
  int height() const { return height_; }
  int strideY() const { return width_; }
  int strideUV() const { return (width_ + 1) / 2; }
  int chromaHeight() const { return (height_ + 1) / 2; }
  bool empty() const { return data_.empty(); }

  uint8_t* dataY() { return data_.data(); }
  uint8_t* dataU() { return data_.data() + planeY(); }
  uint8_t* dataV() { return data_.data() + planeY() + planeUV(); }
  const uint8_t* dataY() const { return data_.data(); }
  const uint8_t* dataU() const { return data_.data() + planeY(); }
  const uint8_t* dataV() const { return data_.data() + planeY() + planeUV(); }

  I420View view() const;

 private:
  size_t planeY() const { return static_cast<size_t>(width_) * height_; }
  size_t planeUV() const { return static_cast<size_t>(strideUV()) * chromaHeight(); }

  int width_ = 0;
  int height_ = 0;
  std::vector<uint8_t> data_;
};
using I420BufferPtr = std::shared_ptr<const I420Buffer>;

// Scales (or copies, when the sizes match) `src` into `dst` with box filtering.
// False when either side is invalid or empty.
bool scaleI420(const I420View& src, I420Buffer& dst);

}  // namespace pivra::codec
