// The state packet's bytes, the greeting's conversion of the SSRC text, the echo rule and the
// cutting of reads into frames.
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

Bytes bytesOf(std::initializer_list<int> v) {
  Bytes b;
  for (int x : v) b.push_back(static_cast<uint8_t>(x));
  return b;
}

Bytes head(const Bytes& b, size_t n = 14) { return Bytes(b.begin(), b.begin() + static_cast<std::ptrdiff_t>(n)); }

class RtcpStatePacketTest : public ::testing::Test {
 protected:
  test::ScratchConfig config_;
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
  const Bytes packet = bytesOf({0x12, 0x34, 0x56, 0x78, 1, 2, 1, 0, 1, 0, 0, 1, 0xAB, 0xCD, 0x99});
  auto p = RtcpStatePacket::parse(packet);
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

  Bytes reply = asks;
  reply[4] = 0;
  EXPECT_FALSE(RtcpStatePacket::echoFor(reply)) << "a reply is not answered";
  Bytes two = asks;
  two[4] = 2;
  EXPECT_FALSE(RtcpStatePacket::echoFor(two));
  EXPECT_FALSE(RtcpStatePacket::echoFor(head(asks, 13))) << "short reads are ignored";
}

TEST(SideChannelFrames, CutsReadsOfTwoOrMoreWholeFramesAndLeavesShorterOnesAsTheyCame) {
  struct Case {
    size_t size, frame;
    std::vector<size_t> pieces;
  };
  const std::vector<Case> cases = {
      {14, 14, {14}}, {10, 14, {10}}, {16, 14, {16}}, {27, 14, {27}},
      {28, 14, {14, 14}}, {30, 14, {14, 14}}, {42, 14, {14, 14, 14}},
      {8, 8, {8}}, {12, 8, {12}}, {16, 8, {8, 8}}, {20, 8, {8, 8}}, {0, 8, {0}},
      {100, 0, {100}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.size) + " bytes in frames of " + std::to_string(c.frame));
    Bytes data(c.size);
    for (size_t i = 0; i < c.size; ++i) data[i] = static_cast<uint8_t>(i);
    const auto pieces = splitSideChannelFrames(data, c.frame);
    ASSERT_EQ(pieces.size(), c.pieces.size());
    size_t at = 0;
    for (size_t k = 0; k < pieces.size(); ++k) {
      ASSERT_EQ(pieces[k].size(), c.pieces[k]);
      for (size_t i = 0; i < pieces[k].size(); ++i) EXPECT_EQ(pieces[k][i], static_cast<uint8_t>(at + i));
      at += pieces[k].size();
    }
  }
}

}  // namespace
}  // namespace pivra
