#pragma once
// One virtual display the engine owns. It keeps its definition and serial number and can be
// brought up (connect) and released (disconnect) any number of times.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "display/DummyDefinition.h"
#include "platform/x11/display_backend.h"

namespace pivra::display {

struct Chromaticity {
  double x = 0;
  double y = 0;
};

// Everything a virtual display is described with before it is built.
struct VirtualDisplayDescriptor {
  std::string name;
  Chromaticity whitePoint;
  Chromaticity redPrimary;
  Chromaticity greenPrimary;
  Chromaticity bluePrimary;
  uint32_t maxPixelsWide = 0;
  uint32_t maxPixelsHigh = 0;
  double widthMillimeters = 0;  // a 24-inch diagonal in the definition's aspect ratio
  double heightMillimeters = 0;
  uint32_t serialNum = 0;
  uint32_t productID = 0;
  uint32_t vendorID = 0;
};
// User default of our own: besides the virtual kinds of RandR output (the dummy driver's, drivers'
// VIRTUAL ones), disconnected ports of real drivers may carry a virtual display.
inline constexpr const char* kAnyOutputKey = "virtualDisplayOnAnyOutput";

VirtualDisplayDescriptor makeDescriptor(const DummyDefinition& d, const std::string& name, uint32_t serial);

class Dummy {
 public:
  // A serial number of 0 draws a random one from 1..2^32-1.
  explicit Dummy(DummyDefinition definition, uint32_t serialNum = 0, bool connect = true);
  ~Dummy();
  Dummy(const Dummy&) = delete;
  Dummy& operator=(const Dummy&) = delete;

  // "Pivra Cast " + the first word of the definition's description.
  std::string displayName() const;
  bool connectDummy(bool sleepReconnect = false);
  void disconnectDummy(bool sleepDisconnect = false);
  bool hasAssociatedDisplay() const { return !associatedDisplayPrefsId.empty(); }

  // Builds the system's virtual display (null when the window server refuses).
  static x11::VirtualDisplayPtr buildVirtualDisplay(const DummyDefinition& d, const std::string& name, uint32_t serial,
                                                    bool hiDPI);
  // Uniform over 1..2^32-1: 0 would read back as "draw a new one".
  static uint32_t randomSerial();

  const DummyDefinition& dummyDefinition() const { return dummyDefinition_; }
  uint32_t serialNum() const { return serialNum_; }
  bool isConnected() const { return isConnected_; }
  bool isSleepDisconnected() const { return isSleepDisconnected_; }
  uint32_t displayIdentifier() const { return displayIdentifier_; }
  const x11::VirtualDisplay* virtualDisplay() const { return virtualDisplay_.get(); }
  // The kind of the display while connected.
  std::optional<x11::DisplayKind> displayKind() const;

  std::string associatedDisplayPrefsId;
  std::string associatedDisplayName;

 private:
  x11::VirtualDisplayPtr virtualDisplay_;
  DummyDefinition dummyDefinition_;
  uint32_t serialNum_;
  bool isConnected_ = false;
  bool isSleepDisconnected_ = false;
  uint32_t displayIdentifier_ = 0;
};
using DummyPtr = std::shared_ptr<Dummy>;

}  // namespace pivra::display
