/*
 * Computes which pixel sizes an aspect ratio can offer and builds the fixed catalogue of such
 * definitions. derive picks the multiplier range, modes() expands it into concrete sizes when a
 * display is built, and the catalogue runs derive over a table of ratios. The 16K choice is baked
 * into a definition when it is derived, so changing it means building the catalogue again.
 */
#include "display/DummyDefinition.h"

#include <algorithm>
#include <cmath>

#include "platform/defaults/defaults.h"

namespace pivra::display {

DummyDefinition::DummyDefinition(int64_t aw, int64_t ah, int64_t step, int64_t minM, int64_t maxM,
                                 std::vector<double> rates, std::string desc)
    : aspectWidth(aw),
      aspectHeight(ah),
      multiplierStep(step),
      minMultiplier(minM),
      maxMultiplier(maxM),
      refreshRates(std::move(rates)),
      description(std::move(desc)) {}

DummyDefinition DummyDefinition::derive(int64_t aw, int64_t ah, int64_t step, std::vector<double> rates,
                                        std::string desc) {
  return derive(aw, ah, step, std::move(rates), std::move(desc), defaults::Defaults::standard().boolForKey("enable16K"));
}

DummyDefinition DummyDefinition::derive(int64_t aw, int64_t ah, int64_t step, std::vector<double> rates,
                                        std::string desc, bool enable16K) {
  // Single precision on purpose: the catalogue's limits were fixed with it.
  const float limit = enable16K ? 16384.0f : 8192.0f;
  const float a = float(aw) * float(step);
  const float b = float(ah) * float(step);
  // The smallest multiplier that brings both sides to 720 or more: 16:9 with step 2 gives max(23,
  // 40) = 40, so 1280 x 720. Aspect sides and step must be above zero, as they are divisors here.
  const auto minM = int64_t(std::max(std::ceil(720.0f / a), std::ceil(720.0f / b)));
  // The largest multiplier that keeps both sides within the limit: the same ratio gives min(256,
  // 455) = 256, so 8192 x 4608, or 512 with 16K. A very long ratio can end below minM: 100:1 with
  // step 1 gives 81 against 720.
  const auto maxM = int64_t(std::min(std::floor(limit / a), std::floor(limit / b)));
  return DummyDefinition(aw, ah, step, minM, maxM, std::move(rates), std::move(desc));
}

std::vector<x11::VirtualDisplayMode> DummyDefinition::modes() const {
  std::vector<x11::VirtualDisplayMode> out;
  const double rate = refreshRates.empty() ? 60.0 : refreshRates.front();
  // 16:9 with multipliers 40 to 256 gives 217 modes. If the maximum is below the minimum the list
  // is empty.
  for (int64_t m = minMultiplier; m <= maxMultiplier; ++m)
    out.push_back({uint32_t(aspectWidth * m * multiplierStep), uint32_t(aspectHeight * m * multiplierStep), rate});
  return out;
}

std::vector<CatalogueEntry> buildDefinitionCatalogue(bool enable16K) {
  struct Row {
    int64_t key, aw, ah, step;
    const char* desc;
  };
  // DummyManager stores the keys in the user's preferences, so an existing key must keep its
  // meaning, and a new row needs an unused key. The first word of the description becomes part of
  // the display's visible name.
  static const Row rows[] = {
      {10, 16, 9, 2, "16:9 (HD/4K/5K/6K)"},
      {20, 16, 10, 2, "16:10 (W*XGA)"},
      {30, 16, 12, 2, "4:3 (VGA, iPad)"},
      {40, 256, 135, 2, "17:9 (4K-DCI)"},
      {50, 64, 27, 2, "21.3:9 (UW-HD/4K/5K)"},
      {60, 43, 18, 2, "21.5:9 (UW-QHD)"},
      {70, 24, 10, 1, "24:10 (UW-QHD+)"},
      {80, 32, 10, 1, "32:10 (D-W*XGA)"},
      {90, 32, 9, 2, "32:9 (D-HD/QHD)"},
      {100, 20, 20, 2, "1:1 (Square)"},
      {110, 9, 16, 2, "9:16 (HD/4K/5K/6K - Portrait)"},
      {120, 10, 16, 2, "10:16 (W*XGA - Portrait)"},
      {130, 12, 16, 2, "12:16 (VGA - Portrait)"},
      {140, 135, 256, 2, "9:17 (4K-DCI - Portrait)"},
      {210, 15, 10, 2, "3:2 (Photography)"},
      {220, 15, 12, 2, "5:4 (Photography)"},
      {350, 152, 100, 1, "15.2:10 (iPad Mini 2021)"},
      {360, 66, 41, 2, "23:16 (iPad Air 2020)"},
      {370, 199, 139, 2, "14.3:10 (iPad Pro 11\")"},
  };
  std::vector<CatalogueEntry> out;
  for (const auto& r : rows)
    out.push_back({r.key, DummyDefinition::derive(r.aw, r.ah, r.step, {60.0}, r.desc, enable16K)});
  return out;
}

}  // namespace pivra::display
