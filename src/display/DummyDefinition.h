#pragma once
// A family of virtual display sizes sharing one aspect ratio: every mode is
// aspect x multiplierStep x m pixels for m from minMultiplier to maxMultiplier.

#include <cstdint>
#include <string>
#include <vector>

#include "platform/x11/display_backend.h"

namespace pivra::display {

struct DummyDefinition {
  int64_t aspectWidth = 0;
  int64_t aspectHeight = 0;
  int64_t multiplierStep = 0;
  int64_t minMultiplier = 0;
  int64_t maxMultiplier = 0;
  std::vector<double> refreshRates;
  std::string description;

  DummyDefinition() = default;
  // Direct: all fields as given.
  DummyDefinition(int64_t aspectWidth, int64_t aspectHeight, int64_t multiplierStep, int64_t minMultiplier,
                  int64_t maxMultiplier, std::vector<double> refreshRates, std::string description);
  // Deriving: the multipliers follow from the 720-pixel short side and the long-side limit
  // (8192, or 16384 when the user default "enable16K" is set).
  static DummyDefinition derive(int64_t aspectWidth, int64_t aspectHeight, int64_t multiplierStep,
                                std::vector<double> refreshRates, std::string description);
  static DummyDefinition derive(int64_t aspectWidth, int64_t aspectHeight, int64_t multiplierStep,
                                std::vector<double> refreshRates, std::string description, bool enable16K);

  // One mode per multiplier, smallest first, at the first refresh rate.
  std::vector<x11::VirtualDisplayMode> modes() const;
};

// The catalogue's keys and values, in build order (keys 10..140, 210, 220, 350, 360, 370).
struct CatalogueEntry {
  int64_t key;
  DummyDefinition definition;
};
std::vector<CatalogueEntry> buildDefinitionCatalogue(bool enable16K);

}  // namespace pivra::display
