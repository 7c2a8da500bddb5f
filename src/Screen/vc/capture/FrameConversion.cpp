/*
 * Converts grabbed pictures to I420, either whole or centred on a black canvas. Both paths first
 * bring the caller's buffer to an even height and the wanted size, then let libyuv write straight
 * into its planes. The canvas path repaints everything black before copying, because a reused
 * buffer still holds the previous picture.
 */
#include "Screen/vc/capture/FrameConversion.h"

#include <libyuv.h>

#include <algorithm>
#include <cstring>

namespace pivra {

namespace {

// Allocates only when the size changes, so a caller passing the same buffer for each frame avoids
// an allocation per picture.
void ensureSize(codec::I420Buffer& out, int w, int h) {
  if (out.width() != w || out.height() != h || out.empty()) out = codec::I420Buffer(w, h);
}

}  // namespace

bool pixelBufferFromImage(const x11::GrabbedImage& image, codec::I420Buffer& out) {
  if (!image.data || image.width < 2 || image.height < 2) return false;
  const int w = image.width;
  const int h = image.height - (image.height & 1);
  ensureSize(out, w, h);
  return libyuv::ARGBToI420(image.data, image.stride, out.dataY(), out.strideY(), out.dataU(), out.strideUV(),
                            out.dataV(), out.strideUV(), w, h) == 0;
}

bool windowCanvasFromImage(const x11::GrabbedImage& window, int canvasWidth, int canvasHeight, codec::I420Buffer& out) {
  if (canvasWidth < 2 || canvasHeight < 2) return false;
  const int W = canvasWidth;
  const int H = canvasHeight - (canvasHeight & 1);
  ensureSize(out, W, H);
  // Black, as an empty canvas converts (Y 16, U and V 128).
  std::memset(out.dataY(), 16, static_cast<size_t>(out.strideY()) * H);
  std::memset(out.dataU(), 128, static_cast<size_t>(out.strideUV()) * out.chromaHeight());
  std::memset(out.dataV(), 128, static_cast<size_t>(out.strideUV()) * out.chromaHeight());
  // Without a window picture the black canvas itself is the result, and that counts as success.
  if (!window.data || window.width <= 0 || window.height <= 0) return true;

  // Offsets of the window on the canvas (negative: the window is larger and is cut). Chroma
  // samples cover 2 x 2 pixels, so the canvas side of the copy starts on even pixels.
  const int ox = (W - window.width) / 2;
  const int oy = (H - window.height) / 2;
  // Rounding down to even keeps luma and chroma aligned: an 801 wide window on a 1920 canvas has
  // ox 559, so it lands at 558 and 800 columns are copied.
  const int dstX = std::max(ox, 0) & ~1;
  const int dstY = std::max(oy, 0) & ~1;
  // A window larger than the canvas loses both sides: 2000 wide on 1920 gives ox -40, so copying
  // starts at source column 40 and takes 1920.
  const int srcX = std::max(-ox, 0);
  const int srcY = std::max(-oy, 0);
  const int w = std::min(window.width - srcX, W - dstX) & ~1;
  const int h = std::min(window.height - srcY, H - dstY) & ~1;
  if (w < 2 || h < 2) return true;
  const uint8_t* src = window.data + static_cast<size_t>(srcY) * window.stride + static_cast<size_t>(srcX) * 4;
  uint8_t* y = out.dataY() + static_cast<size_t>(dstY) * out.strideY() + dstX;
  uint8_t* u = out.dataU() + static_cast<size_t>(dstY / 2) * out.strideUV() + dstX / 2;
  uint8_t* v = out.dataV() + static_cast<size_t>(dstY / 2) * out.strideUV() + dstX / 2;
  return libyuv::ARGBToI420(src, window.stride, y, out.strideY(), u, out.strideUV(), v, out.strideUV(), w, h) == 0;
}

}  // namespace pivra
