// The state packet's bytes, the greeting's conversion of the SSRC text, the echo rule and the
// joining of reads into frames.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "Socket/RTCPSocketServeManager/RtcpStatePacket.h"
#include "Socket/RTCPSocketServeManager/SideChannelServeManager.h"
#include "protocol/scratch_config.h"

namespace pivra {
namespace {

using Bytes = std::vector<uint8_t>;

// The cast keeps the low eight bits of each value, so entries are written as 0 to 255 to appear
// unchanged in the result.
Bytes bytesOf(std::initializer_list<int> v) {
  Bytes b;
  for (int x : v) b.push_back(static_cast<uint8_t>(x));
  return b;
}

// n must not exceed b.size(), because an iterator past the end is undefined behaviour. The default
// is one packet's length.
Bytes head(const Bytes& b, size_t n = 14) { return Bytes(b.begin(), b.begin() + static_cast<std::ptrdiff_t>(n)); }

class RtcpStatePacketTest : public ::testing::Test {
 protected:
  test::ScratchConfig config_;
  // GoogleTest builds a new fixture for each test, but the cases looped over inside one test share
  // this object.
  NetServiceInfo info_;
};

TEST_F(RtcpStatePacketTest, BuildsFourteenBytesFromTheSessionStateInTableOrder) {
  struct Case {
    const char* name;
    std::optional<std::string> ssrc;
    int64_t status;
    bool fullScreen, voice, aspect;
    Bytes expected;
  };
  // The SSRC fills bytes 0 to 3, highest byte first: 1122334455 is 0x42E576F7. Text above the
  // int32 range clamps, so 3000000000 gives 7F FF FF FF. Byte 4 stays 1, byte 5 is the status,
  // bytes 6 and 8 carry full screen and voice, and byte 11 the aspect ratio. Status 0x105 leaves
  // 5.
  const std::vector<Case> cases = {
      {"before any OPTIONS reply", std::nullopt, 0, false, false, false,
       bytesOf({0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0})},
      {"connected", std::string("1122334455"), 1, false, false, false,
       bytesOf({0x42, 0xE5, 0x76, 0xF7, 1, 1, 0, 0, 0, 0, 0, 0, 0, 0})},
      {"casting, sound on the receiver, full screen", std::string("7"), 2, true, true, false,
       bytesOf({0, 0, 0, 7, 1, 2, 1, 0, 1, 0, 0, 0, 0, 0})},
      {"paused, keep aspect ratio", std::string("-2"), 4, false, false, true,
       bytesOf({0xFF, 0xFF, 0xFF, 0xFE, 1, 4, 0, 0, 0, 0, 0, 1, 0, 0})},
      {"reverse, everything on", std::string("3000000000"), 3, true, true, true,
       bytesOf({0x7F, 0xFF, 0xFF, 0xFF, 1, 3, 1, 0, 1, 0, 0, 1, 0, 0})},
      {"status beyond a byte keeps its low byte", std::string("1"), 0x105, false, false, false,
       bytesOf({0, 0, 0, 1, 1, 5, 0, 0, 0, 0, 0, 0, 0, 0})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Set all five values for each case; one left out would carry over from the case before.
    info_.setSsrc(c.ssrc);
    info_.setRtspStatusType(c.status);
    info_.setIs_fullScreen(c.fullScreen);
    info_.setIs_openVoice(c.voice);
    info_.setIs_openAspectRatio(c.aspect);
    const Bytes b = RtcpStatePacket::fromSessionState(info_).bytes();
    ASSERT_EQ(b.size(), RtcpStatePacket::kSize);
    EXPECT_EQ(b, c.expected);
  }
}

TEST_F(RtcpStatePacketTest, GreetingIsTheSsrcAsClampedInt32MostSignificantByteFirst) {
  struct Case {
    std::optional<std::string> ssrc;
    Bytes expected;
  };
  // Leading spaces are skipped and reading stops at the first character that is no digit, so "
  // 258xyz" gives 258, which is 0x0102. Text without a number gives 0, and -3000000000 clamps to
  // the lowest int32, 80 00 00 00.
  const std::vector<Case> cases = {
      {std::nullopt, bytesOf({0, 0, 0, 0})},
      {std::string(""), bytesOf({0, 0, 0, 0})},
      {std::string("abc"), bytesOf({0, 0, 0, 0})},
      {std::string("1122334455"), bytesOf({0x42, 0xE5, 0x76, 0xF7})},
      {std::string("  258xyz"), bytesOf({0, 0, 1, 2})},
      {std::string("3000000000"), bytesOf({0x7F, 0xFF, 0xFF, 0xFF})},
      {std::string("-3000000000"), bytesOf({0x80, 0, 0, 0})},
      {std::string("-1"), bytesOf({0xFF, 0xFF, 0xFF, 0xFF})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ssrc.value_or("(nil)"));
    info_.setSsrc(c.ssrc);
    EXPECT_EQ(sideChannelGreeting(info_), c.expected);
  }
}

TEST(RtcpStatePacketParse, ReadsTheFirstFourteenBytesAndRefusesShorterReads) {
  // Fifteen bytes: the last, 0x99, lies beyond the packet and must not show up when the parsed
  // fields are written out again.
  const Bytes packet = bytesOf({0x12, 0x34, 0x56, 0x78, 1, 2, 1, 0, 1, 0, 0, 1, 0xAB, 0xCD, 0x99});
  auto p = RtcpStatePacket::parse(packet);
  // The fatal check must come first, since reading through an empty optional is undefined.
  ASSERT_TRUE(p);
  EXPECT_EQ(p->ssrc, 0x12345678);
  EXPECT_EQ(p->rtspReplayStatusType, 1);
  EXPECT_EQ(p->sessionStatus, 2);
  EXPECT_EQ(p->fullScreen, 1);
  EXPECT_EQ(p->openVoice, 1);
  EXPECT_EQ(p->openAspectRatio, 1);
  EXPECT_EQ(p->expandByte, 0xABCD);
  EXPECT_EQ(p->bytes(), head(packet));
  EXPECT_FALSE(RtcpStatePacket::parse(Bytes(13, 1)));
  EXPECT_FALSE(RtcpStatePacket::parse({}));
}

TEST(RtcpStatePacketEcho, SetsByteFourToZeroAndKeepsEveryOtherByte) {
  const Bytes asks = bytesOf({9, 8, 7, 6, 1, 2, 1, 0, 1, 0, 0, 0, 0, 0});
  auto echo = RtcpStatePacket::echoFor(asks);
  ASSERT_TRUE(echo);
  Bytes expected = asks;
  expected[4] = 0;
  EXPECT_EQ(*echo, expected);

  // Bytes beyond the fourteenth are sent back too.
  Bytes longer = asks;
  longer.push_back(0x55);
  longer.push_back(0x66);
  echo = RtcpStatePacket::echoFor(longer);
  ASSERT_TRUE(echo);
  EXPECT_EQ(echo->size(), 16u);
  EXPECT_EQ((*echo)[4], 0);
  EXPECT_EQ((*echo)[15], 0x66);

  // An echo itself carries 0 in byte 4. If that were answered too, two ends following this rule
  // would send one packet back and forth without end.
  Bytes reply = asks;
  reply[4] = 0;
  EXPECT_FALSE(RtcpStatePacket::echoFor(reply)) << "a reply is not answered";
  // Any non-zero value is not enough: 2 gets no echo, while 1 does.
  Bytes two = asks;
  two[4] = 2;
  EXPECT_FALSE(RtcpStatePacket::echoFor(two));
  // Byte 4 is still 1 here, so the length alone causes the refusal.
  EXPECT_FALSE(RtcpStatePacket::echoFor(head(asks, 13))) << "short reads are ignored";
}

// TCP keeps no write apart: however the reads cut a connection's stream, its frames come out
// whole and in order, and the bytes of one a read ends inside wait for the next read.
TEST(SideChannelFrames, ReadsAreJoinedIntoWholeFramesWhateverTheirSizes) {
  struct Case {
    size_t frame;
    std::vector<size_t> reads;  // sizes, in order, of one stream of bytes 0, 1, 2, ...
    // Needs one entry per read, as the loop indexes both lists with the same k.
    std::vector<size_t> frames;  // frames completed by each read
    size_t held;                 // bytes waiting after the last read
  };
  // With 14-byte frames, reads of 13, 15 and 14 complete 0, 2 and 1 frames. A read of 65536 gives
  // 4681 frames and leaves 2 bytes; the next makes 65538, again 4681 frames, with 4 left.
  const std::vector<Case> cases = {
      {14, {14}, {1}, 0},
      {14, {10}, {0}, 10},
      {14, {10, 4}, {0, 1}, 0},
      {14, {16, 12}, {1, 1}, 0},
      {14, {27, 1}, {1, 1}, 0},
      {14, {30}, {2}, 2},
      {14, {13, 15, 14}, {0, 2, 1}, 0},
      {14, std::vector<size_t>(28, 1), {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, 0},
      {14, {65536, 65536}, {4681, 4681}, 4},
      {8, {12, 4}, {1, 1}, 0},
      {8, {3, 3, 3, 3, 4}, {0, 0, 1, 0, 1}, 0},
      {8, {0, 20}, {0, 2}, 4},
  };
  for (const auto& c : cases) {
    std::string name = "frames of " + std::to_string(c.frame) + ", reads";
    for (size_t r : c.reads) name += " " + std::to_string(r);
    SCOPED_TRACE(name);
    SideChannelFrameJoiner joiner(c.frame);
    size_t sent = 0, next = 0;  // the stream's byte count, the next frame's first byte
    for (size_t k = 0; k < c.reads.size(); ++k) {
      // This buffer is gone after each pass, so bytes held for a later read must be the joiner's
      // own copy.
      Bytes read(c.reads[k]);
      // Values wrap after 255; the check in the callback casts the same way, so long streams still
      // compare correctly.
      for (auto& b : read) b = static_cast<uint8_t>(sent++);
      size_t frames = 0;
      // A failed ASSERT leaves only the callback, not the test. The frame then goes uncounted, and
      // the count check after join fails as well.
      joiner.join(read.data(), read.size(), [&](const uint8_t* f, size_t n) {
        ASSERT_EQ(n, c.frame);
        for (size_t i = 0; i < n; ++i) ASSERT_EQ(f[i], static_cast<uint8_t>(next + i)) << "frame at " << next;
        next += n;
        ++frames;
      });
      EXPECT_EQ(frames, c.frames[k]) << "read " << k;
    }
    EXPECT_EQ(joiner.held(), c.held);
    // A new connection starts at a frame's first byte: what waited is not joined to it.
    joiner.reset();
    // After the case that leaves 10 bytes held, a joiner that kept them would deliver those 10
    // followed by only 4 of these.
    Bytes fresh(c.frame, 0xAB);
    size_t frames = 0;
    joiner.join(fresh.data(), fresh.size(), [&](const uint8_t* f, size_t) {
      EXPECT_EQ(Bytes(f, f + c.frame), fresh);
      ++frames;
    });
    // Without this count, a callback that never ran would pass unnoticed.
    EXPECT_EQ(frames, 1u);
  }

  // No frames (the live channel): each read as it came.
  SideChannelFrameJoiner whole(0);
  // 100 is no multiple of 14 or 8, so cutting at either size would show in the pieces.
  const Bytes read(100, 7);
  std::vector<size_t> pieces;
  whole.join(read.data(), read.size(), [&](const uint8_t*, size_t n) { pieces.push_back(n); });
  EXPECT_EQ(pieces, std::vector<size_t>{100});
}

}  // namespace
}  // namespace pivra
