#pragma once
// What a cast shows. Every value other than the first two is treated as an application window.

#include <cstdint>

namespace pivra {

using CastType = uint64_t;
inline constexpr CastType CastTypeDesktop = 0;         // the main desktop
inline constexpr CastType CastTypeExtendedScreen = 1;  // the virtual extended display
inline constexpr CastType CastTypeAppWindow = 2;       // one application window

inline constexpr bool isAppWindowCast(CastType type) {
  return type != CastTypeDesktop && type != CastTypeExtendedScreen;
}

}  // namespace pivra
