#pragma once
// The picture the Wayland test client draws: a 4 x 4 grid of plain colours, one per tile, so a
// decoded cast can be compared tile by tile after H.264 has had its way with the edges.
#include <cstdint>

namespace pivra::test::wayland {

inline constexpr uint32_t kTestTileColours[16] = {
    0xE02020, 0x20C020, 0x2040E0, 0xE0E020, 0x20E0E0, 0xE020E0, 0xF0F0F0, 0x202020,
    0x808080, 0xF08020, 0x80F020, 0x2080F0, 0xF02080, 0x8020F0, 0x20F080, 0x604020,
};

// 0x00RRGGBB at surface pixel (x, y) of a w x h picture.
inline uint32_t testPictureColour(int x, int y, int w, int h) {
  const int col = w > 0 ? x * 4 / w : 0;
  const int row = h > 0 ? y * 4 / h : 0;
  return kTestTileColours[(row & 3) * 4 + (col & 3)];
}

}  // namespace pivra::test::wayland
