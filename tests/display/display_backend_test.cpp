// Pieces of the display backend that need no server: EDID fields and the screen order.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

#include "platform/x11/display_backend.h"

using namespace pivra::x11;

namespace {

std::vector<uint8_t> edidWithName(const char* name) {
  std::vector<uint8_t> e(128, 0);
  const uint8_t header[8] = {0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00};
  std::memcpy(e.data(), header, 8);
  e[8] = 0x10;  // "DEL"
  e[9] = 0xAC;
  e[10] = 0xD2;  // product 0xA0D2
  e[11] = 0xA0;
  e[12] = 0x78;  // serial 0x12345678
  e[13] = 0x56;
  e[14] = 0x34;
  e[15] = 0x12;
  e[54] = 0x02;  // a detailed timing first: not a name
  e[55] = 0x3A;
  if (name) {
    uint8_t* d = &e[72];
    d[3] = 0xFC;
    size_t n = std::strlen(name);
    for (size_t i = 0; i < 13; ++i) d[5 + i] = i < n ? uint8_t(name[i]) : (i == n ? 0x0A : 0x20);
  }
  return e;
}

TEST(DisplayBackend, EdidFields) {
  auto info = parseEdid(edidWithName("DELL U2720Q"));
  ASSERT_TRUE(info);
  EXPECT_EQ(info->vendorNumber, 0x10ACu);
  EXPECT_EQ(info->modelNumber, 0xA0D2u);
  EXPECT_EQ(info->serialNumber, 0x12345678u);
  EXPECT_EQ(info->name, "DELL U2720Q");

  EXPECT_EQ(parseEdid(edidWithName("ABCDEFGHIJKLM"))->name, "ABCDEFGHIJKLM") << "13 characters, no terminator";
  EXPECT_EQ(parseEdid(edidWithName(nullptr))->name, std::nullopt);
  auto withControl = edidWithName("AB\x01" "C");
  EXPECT_EQ(parseEdid(withControl)->name, "ABC");

  auto shortBlock = edidWithName("X");
  shortBlock.resize(127);
  EXPECT_EQ(parseEdid(shortBlock), std::nullopt);
  auto badHeader = edidWithName("X");
  badHeader[1] = 0;
  EXPECT_EQ(parseEdid(badHeader), std::nullopt);
  EXPECT_EQ(parseEdid({}), std::nullopt);
}

OnlineDisplay disp(uint32_t id, int32_t x, int32_t y, bool primary = false, bool own = false) {
  OnlineDisplay d;
  d.id = id;
  d.bounds = {x, y, 100, 100};
  d.isPrimary = primary;
  d.isOwn = own;
  return d;
}

std::vector<uint32_t> ids(const std::vector<OnlineDisplay>& list) {
  std::vector<uint32_t> out;
  for (const auto& d : list) out.push_back(d.id);
  return out;
}

TEST(DisplayBackend, ScreenOrder) {
  struct Case {
    const char* what;
    std::vector<OnlineDisplay> in;
    std::vector<uint32_t> want;
  };
  const Case cases[] = {
      {"ours listed first by the server go last", {disp(9, 1920, 0, false, true), disp(1, 0, 0)}, {1, 9}},
      {"primary first", {disp(1, 0, 0), disp(2, 100, 0), disp(3, 200, 0, true)}, {3, 1, 2}},
      {"no primary: the one at the origin", {disp(2, -100, 0), disp(1, 0, 0), disp(3, 100, 0)}, {1, 2, 3}},
      {"ours keep their order", {disp(8, 0, 0, false, true), disp(1, 0, 0), disp(9, 0, 0, false, true)}, {1, 8, 9}},
      {"neither primary nor origin: as listed", {disp(2, 50, 0), disp(1, 150, 0)}, {2, 1}},
      {"empty", {}, {}},
  };
  for (const auto& c : cases) {
    auto list = c.in;
    orderDisplays(list);
    EXPECT_EQ(ids(list), c.want) << c.what;
  }
}

TEST(DisplayBackend, WithoutXServerCreatesFailAtOnce) {
  const char* saved = std::getenv("DISPLAY");
  std::string keep = saved ? saved : "";
  ::unsetenv("DISPLAY");
  DisplayBackend::setShared(nullptr);
  auto backend = DisplayBackend::shared();
  ASSERT_TRUE(backend);
  EXPECT_FALSE(backend->isReal());
  auto list = backend->onlineDisplays();
  ASSERT_TRUE(list);
  EXPECT_EQ(list->size(), 1u);
  VirtualDisplayConfig config;
  config.name = "Pivra Cast 16:9";
  config.modes = {{1920, 1080, 60.0}};
  EXPECT_EQ(backend->createVirtualDisplay(config), nullptr);
  EXPECT_EQ(DisplayBackend::shared(), backend) << "made once";
  DisplayBackend::setShared(nullptr);
  if (saved) ::setenv("DISPLAY", keep.c_str(), 1);
}

}  // namespace
