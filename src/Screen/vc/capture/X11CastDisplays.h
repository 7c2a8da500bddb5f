#pragma once
// The window server as the casting pipeline and the encoder set-up see it on X11: display
// bounds from the display backend (RandR monitors), the main screen as the first online
// display, and window sizes from the grabber. Bounds are kept for half a second so the 30
// grabs a second do not each ask the server for its monitors.

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "Screen/vc/core/ScreenCastEncoderConfig.h"
#include "platform/x11/capture/screen_grabber.h"
#include "platform/x11/display_backend.h"

namespace pivra {

class X11CastDisplays : public CastDisplayProvider {
 public:
  X11CastDisplays(x11::DisplayBackendPtr backend, x11::ScreenGrabberPtr grabber);

  VideoRect mainScreenFrame() const override;
  VideoRect displayBounds(uint32_t displayID) const override;
  std::optional<VideoSize> windowImageSize(int64_t windowId) const override;

 private:
  void refreshLocked() const;

  x11::DisplayBackendPtr backend_;
  x11::ScreenGrabberPtr grabber_;
  mutable std::mutex m_;
  mutable std::vector<x11::OnlineDisplay> displays_;
  mutable std::chrono::steady_clock::time_point readAt_{};
  mutable bool read_ = false;
};

}  // namespace pivra
