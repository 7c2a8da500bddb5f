// Pictures of a Wayland session: the monitor the user shares through the desktop portal (asked
// at the first grab of a cast), the window the user picks there, and the virtual monitors this
// process made. Compositors send a frame only on damage; every grab hands out the newest one.
#include <algorithm>
#include <cstring>

#include "platform/log/log.h"
#include "platform/wayland/wayland_backends.h"
#include "platform/wayland/wayland_screens.h"

namespace pivra::wayland {

namespace {

struct Source {
  std::shared_ptr<PipewireStream> stream;
  x11::DisplayRect area;  // in the compositor's space; width 0 when unknown
};

bool overlaps(const x11::DisplayRect& a, const x11::GrabRect& r) {
  if (a.width == 0 || r.width == 0) return false;
  return r.x < a.x + int32_t(a.width) && a.x < r.x + int32_t(r.width) && r.y < a.y + int32_t(a.height) &&
         a.y < r.y + int32_t(r.height);
}

class WaylandScreenGrabber final : public x11::ScreenGrabber {
 public:
  explicit WaylandScreenGrabber(SessionBusPtr bus) : bus_(std::move(bus)) {
    // The share opened for this cast before its PLAY, when there is one; else the first grab asks.
    desktop_ = takePreparedCapture(x11::ShareSource::Desktop);
    window_ = takePreparedCapture(x11::ShareSource::Window);
    if (!desktop_ || !window_) {
      const PortalCapabilities caps = bus_ ? queryPortalCapabilities(*bus_) : PortalCapabilities{};
      if (!desktop_) desktop_ = std::make_shared<PortalCapture>(bus_, desktopCaptureOptions(caps), kScreenCastRestoreTokenKey);
      if (!window_) window_ = std::make_shared<PortalCapture>(bus_, windowCaptureOptions(caps));
    }
    setCurrentDesktopCapture(desktop_);
  }

  ~WaylandScreenGrabber() override {
    desktop_->setEndedHandler({});
    window_->setEndedHandler({});
  }

  void setShareEndedHandler(std::function<void()> ended) override {
    // Only a share that was asked for ends; the other one of the two stays idle.
    desktop_->setEndedHandler(ended);
    window_->setEndedHandler(std::move(ended));
  }

  std::optional<x11::GrabSize> rootSize() override {
    int32_t right = 0, bottom = 0;
    auto extend = [&](const x11::DisplayRect& a) {
      right = std::max(right, a.x + int32_t(a.width));
      bottom = std::max(bottom, a.y + int32_t(a.height));
    };
    if (auto list = sharedWaylandDisplayBackend()->onlineDisplays())
      for (const auto& d : *list) extend(d.bounds);
    if (auto d = desktopSource()) extend(d->area);
    if (right <= 0 || bottom <= 0) return std::nullopt;
    return x11::GrabSize{uint32_t(right), uint32_t(bottom)};
  }

  std::optional<x11::GrabbedImage> grabRootRect(const x11::GrabRect& rect) override {
    std::optional<Source> src;
    for (const auto& v : virtualScreens()) {
      if (overlaps(v.bounds, rect)) {
        src = Source{v.stream, v.bounds};
        break;
      }
    }
    if (!src) {
      desktop_->ensureStarted();
      src = desktopSource();
    }
    if (!src || !src->stream) return std::nullopt;
    cursorStream_ = src->stream;
    cursorArea_ = src->area;
    // Another source: its newest frame, whatever its number.
    if (src->stream.get() != last_) frame_.sequence = 0;
    last_ = src->stream.get();
    src->stream->copyNewestFrame(frame_);
    StreamFrame& f = frame_;
    if (f.sequence == 0 || f.width <= 0) return std::nullopt;
    // The rectangle in the frame's pixels; the whole frame where the source's place is unknown.
    int x0 = 0, y0 = 0, w = f.width, h = f.height;
    if (src->area.width > 0 && src->area.height > 0) {
      const double sx = double(f.width) / src->area.width, sy = double(f.height) / src->area.height;
      const int32_t rx = std::max(rect.x, src->area.x), ry = std::max(rect.y, src->area.y);
      const int32_t rr = std::min(rect.x + int32_t(rect.width), src->area.x + int32_t(src->area.width));
      const int32_t rb = std::min(rect.y + int32_t(rect.height), src->area.y + int32_t(src->area.height));
      if (rr > rx && rb > ry) {
        x0 = int((rx - src->area.x) * sx);
        y0 = int((ry - src->area.y) * sy);
        w = std::min(f.width - x0, int((rr - rx) * sx));
        h = std::min(f.height - y0, int((rb - ry) * sy));
      }
    }
    if (x0 == 0 && y0 == 0 && w == f.width && h == f.height) {
      // Handed out as it is; the caller may draw on it (the pointer), so the next grab copies anew.
      out_ = f.bgrx;
    } else {
      out_.resize(size_t(w) * h * 4);
      for (int y = 0; y < h; ++y)
        std::memcpy(out_.data() + size_t(y) * w * 4, f.bgrx.data() + size_t(y0 + y) * f.stride + size_t(x0) * 4,
                    size_t(w) * 4);
    }
    return x11::GrabbedImage{out_.data(), w * 4, w, h};
  }

  std::optional<x11::GrabbedImage> grabWindow(uint32_t window) override {
    if (window != x11::kSystemPickedWindow) return std::nullopt;
    window_->ensureStarted();
    auto stream = window_->stream();
    if (!stream) return std::nullopt;
    cursorStream_.reset();
    stream->copyNewestFrame(windowFrame_);
    if (windowFrame_.sequence == 0) return std::nullopt;
    out_ = windowFrame_.bgrx;
    return x11::GrabbedImage{out_.data(), windowFrame_.stride, windowFrame_.width, windowFrame_.height};
  }

  std::optional<x11::GrabSize> windowImageSize(uint32_t window) override {
    if (window != x11::kSystemPickedWindow) return std::nullopt;
    auto stream = window_->stream();
    if (!stream) return std::nullopt;
    auto [w, h] = stream->size();
    if (w <= 0 || h <= 0) return std::nullopt;
    return x11::GrabSize{uint32_t(w), uint32_t(h)};
  }

  std::optional<x11::CursorImage> cursorImage() override {
    auto stream = cursorStream_.lock();
    if (!stream) return std::nullopt;
    auto c = stream->cursor();
    if (!c || !c->visible) return std::nullopt;
    auto [fw, fh] = stream->size();
    const double sx = cursorArea_.width && fw ? double(cursorArea_.width) / fw : 1.0;
    const double sy = cursorArea_.height && fh ? double(cursorArea_.height) / fh : 1.0;
    x11::CursorImage out;
    out.x = cursorArea_.x + int32_t(c->x * sx);
    out.y = cursorArea_.y + int32_t(c->y * sy);
    if (c->width > 0 && c->height > 0) {
      out.width = uint16_t(c->width);
      out.height = uint16_t(c->height);
      out.xhot = uint16_t(std::clamp(c->hotX, 0, c->width - 1));
      out.yhot = uint16_t(std::clamp(c->hotY, 0, c->height - 1));
      out.argb = c->argb;
    }
    out.serial = c->serial;
    return out;
  }

 private:
  std::optional<Source> desktopSource() const {
    auto stream = desktop_->stream();
    auto s = desktop_->source();
    if (!stream || !s) return std::nullopt;
    x11::DisplayRect a;
    if (s->width > 0 && s->height > 0) {
      a = {s->hasPosition ? s->x : 0, s->hasPosition ? s->y : 0, uint32_t(s->width), uint32_t(s->height)};
    } else {
      auto [w, h] = stream->size();
      a = {0, 0, uint32_t(std::max(w, 0)), uint32_t(std::max(h, 0))};
    }
    return Source{stream, a};
  }

  SessionBusPtr bus_;
  std::shared_ptr<PortalCapture> desktop_;
  std::shared_ptr<PortalCapture> window_;
  StreamFrame frame_;
  StreamFrame windowFrame_;
  const PipewireStream* last_ = nullptr;
  std::weak_ptr<PipewireStream> cursorStream_;
  x11::DisplayRect cursorArea_;
  std::vector<uint8_t> out_;
};

}  // namespace

x11::ScreenGrabberPtr createWaylandScreenGrabber() {
  return std::make_shared<WaylandScreenGrabber>(sharedSessionBus());
}

}  // namespace pivra::wayland
