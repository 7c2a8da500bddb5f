/*
 * Turns a size definition into a virtual display and manages its life through connect and
 * disconnect. connectDummy has buildVirtualDisplay fill a backend configuration from
 * makeDescriptor's result and the definition's modes, then keeps the returned handle.
 * Disconnecting drops that handle but keeps definition and serial, so the next connect asks for
 * the same display again. A separate flag remembers whether the last disconnect was for sleep.
 */
#include "display/Dummy.h"

#include <algorithm>
#include <cmath>
#include <random>

#include "platform/defaults/defaults.h"
#include "platform/log/log.h"

namespace pivra::display {

VirtualDisplayDescriptor makeDescriptor(const DummyDefinition& d, const std::string& name, uint32_t serial) {
  VirtualDisplayDescriptor v;
  v.name = name;
  v.whitePoint = {0.95, 1.0};
  v.redPrimary = {0.454, 0.242};
  v.greenPrimary = {0.353, 0.674};
  v.bluePrimary = {0.157, 0.084};
  // The size of the largest mode: 16:9 with step 2 and maxMultiplier 256 gives 8192 x 4608.
  v.maxPixelsWide = uint32_t(d.aspectWidth * d.multiplierStep * d.maxMultiplier);
  v.maxPixelsHigh = uint32_t(d.aspectHeight * d.multiplierStep * d.maxMultiplier);
  const int64_t sq = d.aspectWidth * d.aspectWidth + d.aspectHeight * d.aspectHeight;
  // Millimetres per aspect unit, from a diagonal of 24 x 25.4 = 609.6 mm. For 16:9 the diagonal is
  // sqrt(337) units, so k is about 33.2 and the size about 531 x 299 mm.
  const double k = 24.0 * 25.4 / std::sqrt(double(sq));
  v.widthMillimeters = double(d.aspectWidth) * k;
  v.heightMillimeters = double(d.aspectHeight) * k;
  v.serialNum = serial;
  // Packs the aspect ratio into two bytes, each side less one and capped at 255: 16:9 gives 15 *
  // 256 + 8 = 3848.
  v.productID = uint32_t(std::min<int64_t>(d.aspectWidth - 1, 255) * 256 + std::min<int64_t>(d.aspectHeight - 1, 255));
  v.vendorID = 0xF0F0;
  return v;
}

uint32_t Dummy::randomSerial() {
  static std::random_device device;
  std::uniform_int_distribution<uint32_t> dist(1, UINT32_MAX);
  return dist(device);
}

// A failed connect does not fail construction; isConnected() tells the outcome.
Dummy::Dummy(DummyDefinition definition, uint32_t serialNum, bool connect)
    : dummyDefinition_(std::move(definition)), serialNum_(serialNum ? serialNum : randomSerial()) {
  if (connect) connectDummy(false);
}

Dummy::~Dummy() = default;

std::optional<x11::DisplayKind> Dummy::displayKind() const {
  if (!virtualDisplay_) return std::nullopt;
  return virtualDisplay_->kind();
}

// "16:9 (HD/4K/5K/6K)" gives "Pivra Cast 16:9". Without a space find returns npos and the whole
// description is used.
std::string Dummy::displayName() const {
  const auto& desc = dummyDefinition_.description;
  return "Pivra Cast " + desc.substr(0, desc.find(' '));
}

bool Dummy::connectDummy(bool sleepReconnect) {
  // A wake-up reconnect acts only on a dummy that sleep took down; otherwise it returns false and
  // changes nothing.
  if (sleepReconnect && !isSleepDisconnected_) return false;
  // Cleared before the attempt, so if building fails, another sleep reconnect does nothing and a
  // plain connect is needed.
  isSleepDisconnected_ = false;
  const std::string name = displayName();
  if (virtualDisplay_ || isConnected_) {
    LOG_INFO("Attempted to connect the already connected display {}. Interpreting as connect cycle.", name);
    // Drops the old handle before a new display is requested under the same name and serial.
    disconnectDummy(false);
  }
  auto display = buildVirtualDisplay(dummyDefinition_, name, serialNum_, true);
  if (!display) {
    LOG_INFO("Failed to connect display {}", name);
    return false;
  }
  // The id must be read before the move below empties the pointer. It keeps its last value after a
  // disconnect.
  displayIdentifier_ = display->displayID();
  virtualDisplay_ = std::move(display);
  isConnected_ = true;
  LOG_INFO("Display {} successfully connected", name);
  return true;
}

void Dummy::disconnectDummy(bool sleepDisconnect) {
  virtualDisplay_.reset();
  isConnected_ = false;
  // Takes the argument even when nothing was connected, so a plain disconnect cancels a pending
  // sleep reconnect.
  isSleepDisconnected_ = sleepDisconnect;
  LOG_INFO("Disconnected virtual display: {}", displayName());
}

x11::VirtualDisplayPtr Dummy::buildVirtualDisplay(const DummyDefinition& d, const std::string& name, uint32_t serial,
                                                  bool hiDPI) {
  LOG_INFO("Creating virtual display: {}", name);
  auto backend = x11::DisplayBackend::shared();
  // An inverted multiplier range would give an empty mode list, so it is refused before the
  // backend is asked.
  if (!backend || d.maxMultiplier < d.minMultiplier) return nullptr;
  const auto desc = makeDescriptor(d, name, serial);
  LOG_INFO("- Preparing descriptor...");
  x11::VirtualDisplayConfig config;
  config.name = desc.name;
  config.serialNum = desc.serialNum;
  config.vendorID = desc.vendorID;
  config.productID = desc.productID;
  config.maxPixelsWide = desc.maxPixelsWide;
  config.maxPixelsHigh = desc.maxPixelsHigh;
  config.widthMillimeters = desc.widthMillimeters;
  config.heightMillimeters = desc.heightMillimeters;
  LOG_INFO("- Creating display, preparing modes...");
  config.modes = d.modes();
  LOG_INFO("- Preparing settings for display...");
  config.hiDPI = hiDPI;
  config.anyDisconnectedOutput = defaults::Defaults::standard().boolForKey(kAnyOutputKey);
  auto display = backend->createVirtualDisplay(config);
  if (!display) return nullptr;
  LOG_INFO("- Settings are successfully applied. Dummy Display ID is {}", display->displayID());
  LOG_INFO("- The display is a {}", x11::displayKindName(display->kind()));
  return display;
}

}  // namespace pivra::display
