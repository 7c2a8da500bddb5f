#pragma once
// The reverse window's picture: one display layer per process that holds the picture to show.
// The view the layer is attached to draws it: the area above the 50-point bottom bar, black,
// with the picture fitted inside it keeping its aspect ratio.
//
// Main queue only, except that the layer may be read from the view's paint code, which is on
// the main thread too; the layer guards itself anyway.

#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/codec/picture.h"

namespace pivra {

// 32-bit pixels in libyuv's ARGB order: B, G, R, A in memory, the layout of a 32-bit ARGB image
// on a little-endian host.
struct ArgbPicture {
  int width = 0;
  int height = 0;
  int stride = 0;  // bytes per row
  std::vector<uint8_t> pixels;
};
using ArgbPicturePtr = std::shared_ptr<const ArgbPicture>;

// Null when the picture is empty.
ArgbPicturePtr argbFromI420(const codec::I420Buffer& picture);

struct LayerRect {
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;
  bool operator==(const LayerRect&) const = default;
};

// What a layer needs of the view it is added to.
class VideoLayerHost {
 public:
  virtual ~VideoLayerHost() = default;
  // The layer's content changed; draw it again (main queue).
  virtual void displayLayerNeedsDisplay() = 0;
};

class VideoDisplayLayer {
 public:
  static constexpr double kBottomInset = 50;

  // The layer's frame in a view of w x h, in top-left coordinates: all of it above the bottom
  // bar. It follows the view's size.
  static LayerRect frameInView(double viewWidth, double viewHeight);
  // Where a picture of pw x ph goes inside `frame` (fitted, centred); empty when either is.
  static LayerRect aspectFitRect(double pictureWidth, double pictureHeight, const LayerRect& frame);

  // Shown at once, replacing the one shown.
  void enqueue(ArgbPicturePtr picture);
  // Attached to a view; a detached layer takes nothing.
  bool isReadyForMoreMediaData() const;
  // Drops the picture shown.
  void flushAndRemoveImage();
  ArgbPicturePtr currentPicture() const;

  void setHost(std::weak_ptr<VideoLayerHost> host);
  std::shared_ptr<VideoLayerHost> host() const;

 private:
  void needsDisplay();

  mutable std::mutex m_;
  ArgbPicturePtr picture_;
  std::weak_ptr<VideoLayerHost> host_;
};

class VideoPlayer {
 public:
  static VideoPlayer& sharedManager();

  const std::shared_ptr<VideoDisplayLayer>& displayLayer() const { return displayLayer_; }

  // Moves the layer onto `view` (held weakly).
  void setView(std::weak_ptr<VideoLayerHost> view);
  // Shows one decoded picture at once; dropped when the layer cannot take it.
  void starPlay(const codec::I420BufferPtr& sample);
  // Flushes the layer and removes its picture.
  void stopPlay();

 private:
  VideoPlayer();
  std::shared_ptr<VideoDisplayLayer> displayLayer_;
};

}  // namespace pivra
