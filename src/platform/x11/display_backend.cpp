#include "platform/x11/display_backend.h"

#include <algorithm>
#include <cstdlib>
#include <mutex>

#include "platform/log/log.h"
#include "platform/x11/fake_display_backend.h"

namespace pivra::x11 {

namespace {
std::mutex sharedMutex;
DisplayBackendPtr sharedBackend;
}  // namespace

std::optional<DisplayRect> DisplayBackend::boundsOfDisplay(uint32_t displayID) {
  auto list = onlineDisplays();
  if (!list) return std::nullopt;
  for (const auto& d : *list)
    if (d.id == displayID) return d.bounds;
  return std::nullopt;
}

DisplayBackendPtr DisplayBackend::shared() {
  std::lock_guard lock(sharedMutex);
  if (!sharedBackend) {
    const char* env = std::getenv("DISPLAY");
    if (env && *env) sharedBackend = createX11DisplayBackend(env);
    if (!sharedBackend) {
      LOG_INFO("No X server with RandR 1.5; virtual displays are unavailable");
      auto fake = std::make_shared<FakeDisplayBackend>();
      fake->setCreateFails(true);
      fake->setReal(false);
      sharedBackend = fake;
    }
  }
  return sharedBackend;
}

void DisplayBackend::setShared(DisplayBackendPtr backend) {
  std::lock_guard lock(sharedMutex);
  sharedBackend = std::move(backend);
}

std::optional<EdidInfo> parseEdid(const std::vector<uint8_t>& e) {
  static const uint8_t header[8] = {0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00};
  if (e.size() < 128 || !std::equal(header, header + 8, e.begin())) return std::nullopt;
  EdidInfo info;
  info.vendorNumber = (uint32_t(e[8]) << 8) | e[9];     // big-endian packed letters
  info.modelNumber = uint32_t(e[10]) | (uint32_t(e[11]) << 8);
  info.serialNumber = uint32_t(e[12]) | (uint32_t(e[13]) << 8) | (uint32_t(e[14]) << 16) | (uint32_t(e[15]) << 24);
  // Four 18-byte descriptors; a display descriptor (first two bytes 0) of tag 0xFC is the name.
  for (size_t off = 54; off + 18 <= 126; off += 18) {
    if (e[off] != 0 || e[off + 1] != 0 || e[off + 3] != 0xFC) continue;
    std::string name;
    for (size_t i = off + 5; i < off + 18; ++i) {
      char c = static_cast<char>(e[i]);
      if (c == '\n' || c == '\0') break;
      if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) > 0x7E) continue;
      name.push_back(c);
    }
    while (!name.empty() && name.back() == ' ') name.pop_back();
    if (!name.empty()) info.name = name;
    break;
  }
  return info;
}

void orderDisplays(std::vector<OnlineDisplay>& displays) {
  auto rank = [&](const OnlineDisplay& d) {
    if (d.isOwn) return 2;
    return 1;
  };
  std::stable_sort(displays.begin(), displays.end(),
                   [&](const OnlineDisplay& a, const OnlineDisplay& b) { return rank(a) < rank(b); });
  // The first screen: the primary one, else the one at the origin.
  auto first = std::find_if(displays.begin(), displays.end(), [](const OnlineDisplay& d) { return d.isPrimary && !d.isOwn; });
  if (first == displays.end())
    first = std::find_if(displays.begin(), displays.end(),
                         [](const OnlineDisplay& d) { return !d.isOwn && d.bounds.x == 0 && d.bounds.y == 0; });
  if (first != displays.end() && first != displays.begin()) std::rotate(displays.begin(), first, first + 1);
}

}  // namespace pivra::x11
