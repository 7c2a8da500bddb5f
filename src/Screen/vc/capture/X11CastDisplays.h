#pragma once
// The window server as the casting pipeline and the encoder set-up see it on X11: display
// bounds from the display backend (RandR monitors), the main screen as the first online
// display, and window sizes from the grabber. The list is kept between reads, so the 30 grabs
// a second do not each ask the server for its monitors, and read again when the layout
// changed (a RandR report, or a change the backend made), when a display it does not hold is
// asked for (one just added), and at least every half second.

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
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

  static constexpr auto kKeep = std::chrono::milliseconds(500);

 private:
  void refreshLocked(bool force) const;
  const x11::OnlineDisplay* findLocked(uint32_t displayID) const;

  x11::DisplayBackendPtr backend_;
  x11::ScreenGrabberPtr grabber_;
  mutable std::mutex m_;
  mutable std::vector<x11::OnlineDisplay> displays_;
  mutable std::chrono::steady_clock::time_point readAt_{};
  mutable uint64_t readGeneration_ = 0;
  mutable bool read_ = false;
  // Ids asked for and not found in the current list: not read again for them until it changes.
  mutable std::set<uint32_t> missing_;
};

}  // namespace pivra
