#include "platform/x11/display_backend.h"

#include <algorithm>
#include <cmath>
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

const char* displayKindName(DisplayKind kind) {
  switch (kind) {
    case DisplayKind::physical: return "physical";
    case DisplayKind::virtualOutput: return "virtual output";
    case DisplayKind::virtualMonitor: return "virtual monitor";
  }
  return "";
}

namespace {
constexpr size_t kEdidDescriptor0 = 54;
constexpr size_t kEdidDescriptorSize = 18;
constexpr size_t kEdidNameChars = 13;
constexpr uint8_t kEdidTagName = 0xFC;
}  // namespace

std::optional<EdidInfo> parseEdid(const std::vector<uint8_t>& e) {
  static const uint8_t header[8] = {0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00};
  if (e.size() < 128 || !std::equal(header, header + 8, e.begin())) return std::nullopt;
  EdidInfo info;
  info.vendorNumber = (uint32_t(e[8]) << 8) | e[9];     // big-endian packed letters
  info.modelNumber = uint32_t(e[10]) | (uint32_t(e[11]) << 8);
  info.serialNumber = uint32_t(e[12]) | (uint32_t(e[13]) << 8) | (uint32_t(e[14]) << 16) | (uint32_t(e[15]) << 24);
  // Four 18-byte descriptors; a display descriptor (first two bytes 0) of tag 0xFC holds the
  // name, ended by a line feed. One without a line feed is continued by the next name
  // descriptor, if the next descriptor is one.
  std::string name;
  bool inName = false;
  for (size_t off = kEdidDescriptor0; off + kEdidDescriptorSize <= 126; off += kEdidDescriptorSize) {
    const bool isName = e[off] == 0 && e[off + 1] == 0 && e[off + 3] == kEdidTagName;
    if (!isName) {
      if (inName) break;
      continue;
    }
    inName = true;
    bool ended = false;
    for (size_t i = off + 5; i < off + 5 + kEdidNameChars; ++i) {
      const unsigned char c = e[i];
      if (c == '\n' || c == '\0') {
        ended = true;
        break;
      }
      if (c < 0x20 || c > 0x7E) continue;
      name.push_back(char(c));
    }
    if (ended) break;
  }
  while (!name.empty() && name.back() == ' ') name.pop_back();
  if (!name.empty()) info.name = name;
  return info;
}

ModeTimings cvtReducedBlanking(uint32_t width, uint32_t height, double refreshRate) {
  // VESA CVT 1.1, reduced blanking (the X server's xf86CVTMode with reduced = TRUE).
  constexpr double kMinVBlank = 460.0;  // microseconds
  constexpr uint32_t kHBlank = 160, kHSync = 32, kVFrontPorch = 3, kMinVBackPorch = 6;
  constexpr uint64_t kClockStep = 250;  // kHz
  ModeTimings m;
  m.width = width - width % 8;
  m.height = height;
  // The vertical sync width tells the aspect ratio.
  uint32_t vsync = 10;
  if (height % 3 == 0 && height * 4 / 3 == m.width) vsync = 4;
  else if (height % 9 == 0 && height * 16 / 9 == m.width) vsync = 5;
  else if (height % 10 == 0 && height * 16 / 10 == m.width) vsync = 6;
  else if (height % 4 == 0 && height * 5 / 4 == m.width) vsync = 7;
  else if (height % 9 == 0 && height * 15 / 9 == m.width) vsync = 7;
  const double rate = refreshRate > 0 ? refreshRate : 60.0;
  const double hperiod = (1000000.0 / rate - kMinVBlank) / double(height);
  double vbiLines = kMinVBlank / hperiod + 1;
  if (vbiLines < double(kVFrontPorch + vsync + kMinVBackPorch)) vbiLines = double(kVFrontPorch + vsync + kMinVBackPorch);
  m.vtotal = uint32_t(double(height) + vbiLines);
  m.htotal = m.width + kHBlank;
  m.hsyncEnd = m.width + kHBlank / 2;
  m.hsyncStart = m.hsyncEnd - kHSync;
  m.vsyncStart = height + kVFrontPorch;
  m.vsyncEnd = m.vsyncStart + vsync;
  // From the estimated line period, as the server's own CVT (and the cvt tool) computes it.
  uint64_t kHz = uint64_t(double(m.htotal) * 1000.0 / hperiod);
  kHz -= kHz % kClockStep;
  m.dotClock = kHz * 1000;
  m.hsyncPositive = true;
  m.vsyncPositive = false;
  return m;
}

std::vector<uint8_t> buildEdid(const VirtualDisplayConfig& c, const ModeTimings& m) {
  std::vector<uint8_t> e(128, 0);
  const uint8_t header[8] = {0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00};
  std::copy(header, header + 8, e.begin());
  // The ids as our own parser and the registry read them back (the vendor id is not made of
  // letters, as on the system this engine comes from).
  e[8] = uint8_t(c.vendorID >> 8);
  e[9] = uint8_t(c.vendorID);
  e[10] = uint8_t(c.productID);
  e[11] = uint8_t(c.productID >> 8);
  for (int i = 0; i < 4; ++i) e[12 + i] = uint8_t(c.serialNum >> (8 * i));
  e[16] = 0;   // week unknown
  e[17] = 34;  // 2024
  e[18] = 1;   // EDID 1.4
  e[19] = 4;
  e[20] = 0x80;  // digital input
  e[21] = uint8_t(std::clamp(c.widthMillimeters / 10.0 + 0.5, 0.0, 255.0));
  e[22] = uint8_t(std::clamp(c.heightMillimeters / 10.0 + 0.5, 0.0, 255.0));
  e[23] = 120;   // gamma 2.2
  e[24] = 0x06;  // RGB, sRGB default, preferred timing is the native one
  // sRGB chromaticity, 10 bits per coordinate.
  const double xy[8] = {0.640, 0.330, 0.300, 0.600, 0.150, 0.060, 0.3127, 0.3290};
  uint16_t v[8];
  for (int i = 0; i < 8; ++i) v[i] = uint16_t(std::lround(xy[i] * 1024.0));
  e[25] = uint8_t(((v[0] & 3) << 6) | ((v[1] & 3) << 4) | ((v[2] & 3) << 2) | (v[3] & 3));
  e[26] = uint8_t(((v[4] & 3) << 6) | ((v[5] & 3) << 4) | ((v[6] & 3) << 2) | (v[7] & 3));
  for (int i = 0; i < 8; ++i) e[27 + i] = uint8_t(v[i] >> 2);
  for (int i = 38; i < 54; ++i) e[i] = 0x01;  // no standard timings

  size_t off = kEdidDescriptor0;
  const uint64_t clock10k = m.dotClock / 10000;
  if (clock10k > 0 && clock10k <= 0xFFFF && m.width < 4096 && m.height < 4096) {
    const uint32_t hblank = m.htotal - m.width, vblank = m.vtotal - m.height;
    const uint32_t hfp = m.hsyncStart - m.width, hsw = m.hsyncEnd - m.hsyncStart;
    const uint32_t vfp = m.vsyncStart - m.height, vsw = m.vsyncEnd - m.vsyncStart;
    const uint32_t wmm = uint32_t(std::max(0.0, c.widthMillimeters) + 0.5), hmm = uint32_t(std::max(0.0, c.heightMillimeters) + 0.5);
    uint8_t* d = &e[off];
    d[0] = uint8_t(clock10k);
    d[1] = uint8_t(clock10k >> 8);
    d[2] = uint8_t(m.width);
    d[3] = uint8_t(hblank);
    d[4] = uint8_t(((m.width >> 8) << 4) | ((hblank >> 8) & 0xF));
    d[5] = uint8_t(m.height);
    d[6] = uint8_t(vblank);
    d[7] = uint8_t(((m.height >> 8) << 4) | ((vblank >> 8) & 0xF));
    d[8] = uint8_t(hfp);
    d[9] = uint8_t(hsw);
    d[10] = uint8_t(((vfp & 0xF) << 4) | (vsw & 0xF));
    d[11] = uint8_t((((hfp >> 8) & 3) << 6) | (((hsw >> 8) & 3) << 4) | (((vfp >> 4) & 3) << 2) | ((vsw >> 4) & 3));
    d[12] = uint8_t(std::min(wmm, 4095u));
    d[13] = uint8_t(std::min(hmm, 4095u));
    d[14] = uint8_t(((std::min(wmm, 4095u) >> 8) << 4) | (std::min(hmm, 4095u) >> 8));
    d[17] = uint8_t(0x18 | (m.vsyncPositive ? 0x04 : 0) | (m.hsyncPositive ? 0x02 : 0));  // digital separate sync
  } else {
    e[off + 3] = 0x10;  // a mode too large for a timing descriptor: a dummy one
  }
  off += kEdidDescriptorSize;
  // The name over the remaining descriptors, 13 characters each; the last part ends in a line
  // feed and is padded with blanks.
  std::string name = c.name;
  size_t pos = 0;
  while (off + kEdidDescriptorSize <= 126) {
    uint8_t* d = &e[off];
    if (pos < name.size() || pos == 0) {
      d[3] = kEdidTagName;
      const std::string part = name.substr(pos, kEdidNameChars);
      pos += part.size();
      size_t i = 0;
      for (; i < part.size(); ++i) d[5 + i] = uint8_t(part[i]);
      if (i < kEdidNameChars) {
        d[5 + i++] = '\n';
        for (; i < kEdidNameChars; ++i) d[5 + i] = ' ';
      }
      if (part.size() < kEdidNameChars) pos = name.size() + 1;  // ended
    } else {
      d[3] = 0x10;  // dummy descriptor
    }
    off += kEdidDescriptorSize;
  }
  uint8_t sum = 0;
  for (size_t i = 0; i < 127; ++i) sum = uint8_t(sum + e[i]);
  e[127] = uint8_t(0x100 - sum);
  return e;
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

std::optional<OnlineDisplay> screenForWindows(const std::vector<OnlineDisplay>& displays) {
  auto real = [](const OnlineDisplay& d) { return d.kind == DisplayKind::physical && !d.isVirtual; };
  auto primary = std::find_if(displays.begin(), displays.end(), [&](const OnlineDisplay& d) { return d.isPrimary && real(d); });
  if (primary != displays.end()) return *primary;
  auto first = std::find_if(displays.begin(), displays.end(), real);
  if (first != displays.end()) return *first;
  return std::nullopt;
}

}  // namespace pivra::x11
