// The AAC encoder: raw access units (no ADTS) that decode, with only the agreed configuration,
// to the tone that went in, whatever the sizes of the blocks handed over.

#include <gtest/gtest.h>

#include <cmath>

#include "platform/codec/aac/aac_encoder.h"
#include "platform/codec/aac/aac_test_decoder.h"

namespace pivra::codec {
namespace {

std::vector<int16_t> tone(double hzLeft, double hzRight, int frames) {
  std::vector<int16_t> s(static_cast<size_t>(frames) * 2);
  for (int i = 0; i < frames; ++i) {
    s[2 * i] = static_cast<int16_t>(12000 * std::sin(2 * M_PI * hzLeft * i / 48000.0));
    s[2 * i + 1] = static_cast<int16_t>(12000 * std::sin(2 * M_PI * hzRight * i / 48000.0));
  }
  return s;
}

TEST(AacEncoderTest, ConfigurationIsTheOneReceiversAssume) {
  auto enc = AacEncoder::open();
  ASSERT_NE(enc, nullptr);
  EXPECT_EQ(enc->frameSize(), 1024);
  // AAC LC (2), 48 kHz (index 3), 2 channels; FFmpeg may add an explicit "no SBR" extension
  // behind it, which a receiver need not know.
  auto config = enc->audioSpecificConfig();
  ASSERT_GE(config.size(), 2u);
  EXPECT_EQ(config[0], 0x11);
  EXPECT_EQ(config[1], 0x90);
}

TEST(AacEncoderTest, BlocksOfAnySizeGiveOneUnitPer1024SamplesAndDecodeToTheTone) {
  for (int block : {1024 * 2, 960 * 2, 441 * 2 + 2, 7 * 2}) {
    SCOPED_TRACE(block);
    auto enc = AacEncoder::open();
    ASSERT_NE(enc, nullptr);
    const auto pcm = tone(1000, 440, 48000);
    std::vector<AacEncoder::Bytes> units;
    for (size_t at = 0; at < pcm.size(); at += static_cast<size_t>(block)) {
      const size_t n = std::min(pcm.size() - at, static_cast<size_t>(block));
      ASSERT_EQ(enc->encode(std::span<const int16_t>(pcm).subspan(at, n), units), 0);
    }
    // 48,000 samples: 46 whole frames in; the encoder holds back about one frame of delay.
    EXPECT_GE(units.size(), 44u);
    EXPECT_LE(units.size(), 46u);
    for (const auto& u : units) {
      ASSERT_GE(u.size(), 2u);
      EXPECT_FALSE(u[0] == 0xFF && (u[1] & 0xF0) == 0xF0) << "ADTS header in a unit";
    }
    enc->flush(units);
    auto sound = test::decodeRawAac(units);
    EXPECT_EQ(sound.errors, 0);
    EXPECT_EQ(sound.sampleRate, 48000);
    EXPECT_EQ(sound.channels, 2);
    EXPECT_NEAR(test::toneFrequency(sound.left, 48000), 1000, 10);
    EXPECT_NEAR(test::toneFrequency(sound.right, 48000), 440, 5);
    EXPECT_GT(test::rms(sound.left), 0.2);
  }
}

TEST(AacEncoderTest, BadSettingsDoNotOpen) {
  std::string why;
  EXPECT_EQ(AacEncoder::open({48000, 0, 64000}, &why), nullptr);
  EXPECT_FALSE(why.empty());
}

}  // namespace
}  // namespace pivra::codec
