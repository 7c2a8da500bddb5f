// Pieces of the display backend that need no server: EDID fields, the EDID and mode we give a
// spare output, the choice of a spare output, and the screen order.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>

#include "platform/x11/display_backend.h"
#include "platform/x11/x11_display_impl.h"

using namespace pivra::x11;

namespace {

// Builds a 128-byte base block with fixed ids and at most one name descriptor. Byte 127, the
// checksum, stays 0 and the sum does not come out right, so the tests below also rely on parseEdid
// reading a block whose checksum is wrong.
std::vector<uint8_t> edidWithName(const char* name) {
  std::vector<uint8_t> e(128, 0);
  const uint8_t header[8] = {0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00};
  std::memcpy(e.data(), header, 8);
  // The vendor is stored high byte first, the product and serial low byte first: 10 AC reads as
  // 0x10AC, but D2 A0 reads as 0xA0D2.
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
    // Descriptors are 18 bytes long and start at 54, so 72 is the second one. Its first three
    // bytes stay 0, which marks it as no timing; byte 3 is the tag for a name and the text starts
    // at byte 5.
    uint8_t* d = &e[72];
    d[3] = 0xFC;
    size_t n = std::strlen(name);
    // The text field holds 13 bytes. A shorter name is ended by a line feed and padded with
    // spaces, a name of 13 has no terminator, and a longer one is cut.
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
  // The literal is split because a hex escape takes every hex digit after it: in one piece, C
  // would become part of the escape. The control character is dropped from the name and the
  // letters around it stay.
  auto withControl = edidWithName("AB\x01" "C");
  EXPECT_EQ(parseEdid(withControl)->name, "ABC");

  auto shortBlock = edidWithName("X");
  // One byte short of a base block, so nothing may be read from it even though the header is
  // right.
  shortBlock.resize(127);
  EXPECT_EQ(parseEdid(shortBlock), std::nullopt);
  auto badHeader = edidWithName("X");
  badHeader[1] = 0;
  EXPECT_EQ(parseEdid(badHeader), std::nullopt);
  EXPECT_EQ(parseEdid({}), std::nullopt);
}

TEST(DisplayBackend, ReducedBlankingTimingsAreVesaCvt) {
  // Mode lines as `cvt -r` prints them: clock in MHz, then h and v timings.
  struct Case {
    uint32_t w, h;
    double mhz;
    uint32_t hs, he, ht, vs, ve, vt;
  };
  // Each row has the same horizontal blanking of 160: 1920 + 48 = 1968, + 32 = 2000, + 80 = 2080.
  // The vertical sync starts 3 lines below the picture, and its length depends on the aspect
  // ratio.
  const Case cases[] = {
      {1920, 1080, 138.50, 1968, 2000, 2080, 1083, 1088, 1111},  // 16:9, vsync 5
      {1280, 720, 63.75, 1328, 1360, 1440, 723, 728, 741},       // 59.79 Hz, as cvt has it
      {2560, 1440, 241.50, 2608, 2640, 2720, 1443, 1448, 1481},
      {3840, 2160, 533.00, 3888, 3920, 4000, 2163, 2168, 2222},
      {1920, 1200, 154.00, 1968, 2000, 2080, 1203, 1209, 1235},  // 16:10, vsync 6
      {1280, 1024, 90.75, 1328, 1360, 1440, 1027, 1034, 1054},   // 5:4, vsync 7
      {1024, 768, 56.00, 1072, 1104, 1184, 771, 775, 790},       // 4:3, vsync 4
  };
  for (const auto& c : cases) {
    const auto m = cvtReducedBlanking(c.w, c.h);
    const std::string what = std::to_string(c.w) + "x" + std::to_string(c.h);
    EXPECT_EQ(m.width, c.w) << what;
    // Adding a half before the cast rounds to the nearest hertz, so a product that lands just
    // under a whole number is not cut down by one.
    EXPECT_EQ(m.dotClock, uint64_t(c.mhz * 1e6 + 0.5)) << what;
    EXPECT_EQ((std::vector<uint32_t>{m.hsyncStart, m.hsyncEnd, m.htotal, m.vsyncStart, m.vsyncEnd, m.vtotal}),
              (std::vector<uint32_t>{c.hs, c.he, c.ht, c.vs, c.ve, c.vt}))
        << what;
    EXPECT_TRUE(m.hsyncPositive && !m.vsyncPositive) << what;
  }
  // 1366 / 8 is 170.75, so 170 * 8 = 1360 is used. 1360x768 is then not exactly 16:9, which is why
  // the next check expects a vertical sync of 10 lines.
  EXPECT_EQ(cvtReducedBlanking(1366, 768).width, 1360u) << "the width goes down to a multiple of 8";
  EXPECT_EQ(cvtReducedBlanking(1366, 768).vsyncEnd - cvtReducedBlanking(1366, 768).vsyncStart, 10u)
      << "no standard aspect ratio";
}

VirtualDisplayConfig ourConfig(const std::string& name) {
  VirtualDisplayConfig c;
  c.name = name;
  c.vendorID = 0xF0F0;
  c.productID = 3848;
  c.serialNum = 0xDEADBEEF;
  // 531.3 mm is 53 whole centimetres either way, but 298.9 mm gives 30 only when rounded; cutting
  // it would give 29. The checks on bytes 21 and 22 depend on this.
  c.widthMillimeters = 531.3;
  c.heightMillimeters = 298.9;
  return c;
}

TEST(DisplayBackend, OurEdidReadsBackAsOurDisplay) {
  // The lengths lie around the 13 characters one descriptor holds: 12, 13, 14, 15 and 17, and an
  // empty name.
  for (const std::string name : {"Pivra Cast 16:9", "Pivra Cast 21.3:9", "Pivra Cast 1:1", "ExactlyThirt", "ABCDEFGHIJKLM", ""}) {
    const auto mode = cvtReducedBlanking(1920, 1080);
    const auto edid = buildEdid(ourConfig(name), mode);
    ASSERT_EQ(edid.size(), 128u);
    // The 128 bytes must add up to a multiple of 256, so a sum that wraps at 8 bits ends at 0.
    uint8_t sum = 0;
    for (uint8_t b : edid) sum = uint8_t(sum + b);
    EXPECT_EQ(sum, 0) << "checksum, " << name;
    auto info = parseEdid(edid);
    ASSERT_TRUE(info) << name;
    EXPECT_EQ(info->vendorNumber, 0xF0F0u);
    EXPECT_EQ(info->modelNumber, 3848u);
    EXPECT_EQ(info->serialNumber, 0xDEADBEEFu);
    EXPECT_EQ(info->name.value_or(""), name) << "over two name descriptors when longer than 13";
    EXPECT_EQ(edid[21], 53) << "width in cm";
    EXPECT_EQ(edid[22], 30) << "height in cm";
    // The preferred timing is the mode: 138.50 MHz, 1920 wide with 160 of blanking.
    EXPECT_EQ(edid[54] | (edid[55] << 8), 13850);
    // Twelve-bit values are split: 1920 is 0x780, with 0x80 in byte 56 and the 7 in the upper half
    // of byte 58. The lower half of that byte belongs to the blanking.
    EXPECT_EQ(edid[56] | ((edid[58] >> 4) << 8), 1920);
    EXPECT_EQ(edid[57] | ((edid[58] & 0xF) << 8), 160);
    EXPECT_EQ(edid[59] | ((edid[61] >> 4) << 8), 1080);
  }
  // A mode whose clock does not fit a timing descriptor gets a dummy one; the name stays.
  const auto big = buildEdid(ourConfig("Pivra Cast 16:9"), cvtReducedBlanking(8192, 4608));
  // The clock field has 16 bits in steps of 10 kHz, so it ends at 655.35 MHz. 8192 * 4608 * 60 is
  // over 2.2 GHz before any blanking. Two zero bytes mark a descriptor that is no timing.
  EXPECT_EQ(big[54] | big[55], 0);
  EXPECT_EQ(parseEdid(big)->name, "Pivra Cast 16:9");
}

TEST(DisplayBackend, SpareOutputRules) {
  using detail::OutputFacts;
  // The starting point is an output that passes. A case changes only the facts it is about, so a
  // wrong answer points at one rule.
  const auto spare = [] {
    OutputFacts o;
    o.name = "DUMMY3";
    o.freePossibleCrtc = true;
    o.connection = XCB_RANDR_CONNECTION_DISCONNECTED;
    return o;
  };
  struct Case {
    const char* what;
    std::function<void(OutputFacts&)> change;
    // Stands for the setting that also lets a disconnected real port be used. It lifts only the
    // rule on names: a connected DP-1 is still refused.
    bool any;
    bool want;
  };
  const Case cases[] = {
      {"a disconnected dummy output", [](OutputFacts&) {}, false, true},
      {"a driver's VIRTUAL output", [](OutputFacts& o) { o.name = "VIRTUAL1"; }, false, true},
      {"modesetting's Virtual-2", [](OutputFacts& o) { o.name = "Virtual-2"; }, false, true},
      {"already driven", [](OutputFacts& o) { o.hasCrtc = true; }, false, false},
      {"no free CRTC can drive it", [](OutputFacts& o) { o.freePossibleCrtc = false; }, false, false},
      {"a non-desktop output", [](OutputFacts& o) { o.nonDesktop = true; }, false, false},
      {"held by a run of ours", [](OutputFacts& o) { o.ownerMarked = true; }, false, false},
      {"connected, ours before", [](OutputFacts& o) { o.connection = XCB_RANDR_CONNECTION_CONNECTED, o.usedMarked = true; }, false, true},
      {"connected, someone's monitor switched off", [](OutputFacts& o) { o.connection = XCB_RANDR_CONNECTION_CONNECTED; }, false, false},
      {"connection unknown", [](OutputFacts& o) { o.connection = XCB_RANDR_CONNECTION_UNKNOWN; }, false, false},
      {"a real port, not allowed", [](OutputFacts& o) { o.name = "HDMI-2"; }, false, false},
      {"a real port, allowed by the setting", [](OutputFacts& o) { o.name = "HDMI-2"; }, true, true},
      {"a real port with a monitor, even when allowed",
       [](OutputFacts& o) { o.name = "DP-1", o.connection = XCB_RANDR_CONNECTION_CONNECTED; }, true, false},
  };
  for (const auto& c : cases) {
    auto o = spare();
    c.change(o);
    EXPECT_EQ(detail::isSpareOutput(o, c.any), c.want) << c.what;
  }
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

// Displays of our own go behind the others. Among the others the primary comes first, or the one
// at the origin if there is no primary, and the rest keep the order in which they were listed.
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
    // orderDisplays sorts in place, so it works on a copy of the constant case.
    auto list = c.in;
    orderDisplays(list);
    EXPECT_EQ(ids(list), c.want) << c.what;
  }
}

TEST(DisplayBackend, WithoutXServerCreatesFailAtOnce) {
  const char* saved = std::getenv("DISPLAY");
  // The value is copied because the pointer from getenv may no longer hold after the environment
  // changes. Later the pointer only tells whether the variable was set at all.
  std::string keep = saved ? saved : "";
  ::unsetenv("DISPLAY");
  // Dropping the shared backend makes the next shared() build one, now with DISPLAY unset.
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
  // The backend made without a server is dropped again, so a later shared() does not hand it out
  // once DISPLAY is back.
  DisplayBackend::setShared(nullptr);
  if (saved) ::setenv("DISPLAY", keep.c_str(), 1);
}

}  // namespace
