/*
 * Checks H.264 handling from raw bytes to pictures: cutting streams into NAL units, finding
 * parameter sets, scaling pictures, encoding and decoding. The encoder tests share one small
 * software setup and change only what they are about. Synthetic moving pictures go in and access
 * units are appended to a list, whose NAL units carry no start codes. Parameter sets travel apart
 * from the access units, so a decoder must get them before the first picture. Two tests close the
 * circle by decoding what was encoded and counting the pictures.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "platform/codec/annexb.h"
#include "platform/codec/h264_decoder.h"
#include "platform/codec/h264_encoder.h"
#include "platform/codec/picture.h"
#include "platform/codec/h264_test_decoder.h"
#include "support/capture_sink.h"

namespace pivra::codec {
namespace {

using B = std::vector<uint8_t>;

// Copies each unit into its own vector, so that a whole result can be compared by value with the
// expected table.
std::vector<B> split(const B& stream) {
  std::vector<B> out;
  for (auto s : splitAnnexB(stream)) out.emplace_back(s.begin(), s.end());
  return out;
}

TEST(AnnexB, SplitsOnThreeAndFourByteStartCodes) {
  struct Case {
    const char* what;
    B stream;
    std::vector<B> units;
  };
  // In the mixed case the zero before the last 0, 0, 1 belongs to a 4-byte code; if only three
  // bytes were matched, the unit {0x65, 7} would come out with a stray zero at its end.
  const std::vector<Case> cases = {
      {"4-byte codes", {0, 0, 0, 1, 0x67, 1, 2, 0, 0, 0, 1, 0x68, 3}, {{0x67, 1, 2}, {0x68, 3}}},
      {"3-byte codes", {0, 0, 1, 0x65, 9, 0, 0, 1, 0x41, 8}, {{0x65, 9}, {0x41, 8}}},
      {"mixed codes", {0, 0, 0, 1, 0x06, 5, 0, 0, 1, 0x65, 7, 0, 0, 0, 1, 0x65, 6}, {{0x06, 5}, {0x65, 7}, {0x65, 6}}},
      {"bytes before the first code", {9, 9, 0, 0, 1, 0x41, 1}, {{0x41, 1}}},
      {"trailing zero padding", {0, 0, 1, 0x41, 1, 0, 0}, {{0x41, 1}}},
      {"empty units skipped", {0, 0, 1, 0, 0, 1, 0x41, 2}, {{0x41, 2}}},
      {"stream ending in a start code", {0, 0, 1, 0x41, 2, 0, 0, 1}, {{0x41, 2}}},
      {"no start code", {1, 2, 3}, {}},
      {"empty", {}, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(split(c.stream), c.units) << c.what;
}

TEST(AnnexB, ParameterSetsFromEitherGlobalHeaderForm) {
  const B sps = {0x67, 0x42, 0xC0, 0x1E, 0x95};
  const B pps = {0x68, 0xCE, 0x3C, 0x80};
  B annexB = {0, 0, 0, 1};
  annexB.insert(annexB.end(), sps.begin(), sps.end());
  annexB.insert(annexB.end(), {0, 0, 1, 0x06, 0x05, 0x01});  // SEI in between
  annexB.insert(annexB.end(), {0, 0, 0, 1});
  annexB.insert(annexB.end(), pps.begin(), pps.end());
  EXPECT_EQ(parameterSetsFromExtradata(annexB), (ParameterSets{sps, pps}));

  // The same two sets in the length-prefixed form: instead of start codes, each set follows a
  // count and a two-byte length, here 0, 5 for the SPS and 0, 4 for the PPS.
  B avcc = {1, 0x42, 0xC0, 0x1E, 0xFF, 0xE1, 0, static_cast<uint8_t>(sps.size())};
  avcc.insert(avcc.end(), sps.begin(), sps.end());
  avcc.insert(avcc.end(), {1, 0, static_cast<uint8_t>(pps.size())});
  avcc.insert(avcc.end(), pps.begin(), pps.end());
  EXPECT_EQ(parameterSetsFromExtradata(avcc), (ParameterSets{sps, pps}));

  // A record cut short yields what it holds and never reads past its end.
  B cut(avcc.begin(), avcc.begin() + 10);
  // Eight bytes come before the SPS data, so a cut at 10 leaves 2 of the 5 bytes announced. The
  // SPS is then left out whole instead of being returned short.
  ParameterSets partial = parameterSetsFromExtradata(cut);
  EXPECT_TRUE(partial.sps.empty());
  EXPECT_FALSE(partial.complete());
}

TEST(Picture, ScalesToTheTargetSize) {
  // With index 3 the four luma samples in the top left corner are 3, 4, 4 and 5 and the bright
  // square starts further in, so the halved picture has about 4 there and not 0.
  I420Buffer src = test::movingPicture(64, 48, 3);
  I420Buffer dst(32, 24);
  ASSERT_TRUE(scaleI420(src.view(), dst));
  // A box filter of a picture whose luma is mostly the gradient stays within its range.
  EXPECT_NE(dst.dataY()[0], 0);
  // Scaling to the same size must leave the luma unchanged. The comparison reads 64 * 48 bytes in
  // one run, which takes the stride to be equal to the width.
  I420Buffer same(64, 48);
  ASSERT_TRUE(scaleI420(src.view(), same));
  EXPECT_EQ(std::vector<uint8_t>(same.dataY(), same.dataY() + 64 * 48),
            std::vector<uint8_t>(src.dataY(), src.dataY() + 64 * 48));
  I420Buffer none;
  // A buffer without a size and a view without a picture are both reported as false.
  EXPECT_FALSE(scaleI420(src.view(), none));
  EXPECT_FALSE(scaleI420(I420View{}, dst));
}

// The software backend is fixed so that results do not depend on the graphics hardware of the
// machine. The key-frame interval of 10 is short enough for a second key frame to fall within a
// 12-picture test.
H264EncoderSettings smallSettings() {
  H264EncoderSettings s;
  s.width = 96;
  s.height = 64;
  s.fps = 30;
  s.keyFrameInterval = 10;
  s.rate = {200000, 300000, 300000};
  s.backend = H264Backend::Software;
  return s;
}

// Chroma has half the width and height of luma, so both must be even. A refusal shows in three
// ways at once: no encoder, a negative error and a reason in words.
TEST(H264Encoder, RefusesSizesThatAreNotEvenOrTooSmall) {
  for (auto [w, h] : std::vector<std::pair<int, int>>{{95, 64}, {96, 63}, {0, 0}, {1, 2}}) {
    H264EncoderSettings s = smallSettings();
    s.width = w;
    s.height = h;
    H264OpenResult r = openH264Encoder(s);
    EXPECT_FALSE(r.encoder) << w << "x" << h;
    EXPECT_LT(r.error, 0);
    EXPECT_FALSE(r.reason.empty());
  }
}

TEST(H264Encoder, SoftwareEncodesDecodableBaselineWithParameterSetsOutOfBand) {
  H264OpenResult r = openH264Encoder(smallSettings());
  ASSERT_TRUE(r.encoder) << r.reason;
  EXPECT_EQ(r.encoder->name(), "libx264");
  ParameterSets sets = r.encoder->parameterSets();
  ASSERT_TRUE(sets.complete());
  EXPECT_EQ(nalType(sets.sps), kNalSps);
  EXPECT_EQ(nalType(sets.pps), kNalPps);
  EXPECT_EQ(sets.sps[1], 66) << "profile_idc baseline";

  // The access units hold no SPS or PPS, as checked below, so the decoder gets both first; without
  // them it could not decode a single slice.
  test::H264TestDecoder decoder;
  decoder.pushNal(sets.sps);
  decoder.pushNal(sets.pps);
  std::vector<EncodedAccessUnit> out;
  constexpr int kFrames = 12;
  for (int i = 0; i < kFrames; ++i) {
    I420Buffer pic = test::movingPicture(96, 64, i);
    ASSERT_EQ(r.encoder->encode(pic.view(), i, out), 0);
  }
  // Flushing comes before the count, so a picture the encoder still held back would be included.
  r.encoder->flush(out);
  ASSERT_EQ(out.size(), static_cast<size_t>(kFrames)) << "zero latency: one access unit per picture";
  int keys = 0;
  for (size_t i = 0; i < out.size(); ++i) {
    EXPECT_EQ(out[i].pts, static_cast<int64_t>(i));
    if (out[i].keyFrame) ++keys;
    for (const auto& nal : out[i].nalUnits) {
      EXPECT_NE(nalType(nal), kNalSps);
      EXPECT_NE(nalType(nal), kNalPps);
      decoder.pushNal(nal);
    }
  }
  EXPECT_TRUE(out[0].keyFrame);
  // Pictures 0 and 10 are due as key frames. The check is for at least 2 because an encoder may
  // add key frames of its own.
  EXPECT_GE(keys, 2) << "key-frame interval of 10 over 12 pictures";
  test::DecodeResult d = decoder.decodeAll();
  EXPECT_EQ(d.errors, 0);
  EXPECT_EQ(d.frames, kFrames);
  EXPECT_EQ(d.width, 96);
  EXPECT_EQ(d.height, 64);
}

// A peer's stream may announce any picture size; past the decoder's limit nothing is decoded
// (no picture, no allocation of the announced size), within it the same stream decodes.
TEST(H264Decoder, RefusesPicturesLargerThanItsLimit) {
  H264OpenResult r = openH264Encoder(smallSettings());
  ASSERT_TRUE(r.encoder) << r.reason;
  const ParameterSets sets = r.encoder->parameterSets();
  std::vector<EncodedAccessUnit> out;
  for (int i = 0; i < 3; ++i) {
    I420Buffer pic = test::movingPicture(96, 64, i);
    ASSERT_EQ(r.encoder->encode(pic.view(), i, out), 0);
  }
  r.encoder->flush(out);
  ASSERT_FALSE(out.empty());
  // Each limit gets a fresh decoder, so no state carries over. Opening succeeds even with a limit
  // that is too small, as the refusal comes only when pictures are decoded; -1 keeps a failed
  // opening apart from 0 pictures.
  auto pictures = [&](int64_t maxPixels) {
    auto d = openH264Decoder(sets, maxPixels);
    EXPECT_TRUE(d.decoder) << d.reason;
    if (!d.decoder) return -1;
    int n = 0;
    for (const auto& unit : out) {
      std::vector<uint8_t> bytes;
      for (const auto& nal : unit.nalUnits) {
        // The encoder's units have no start codes, but the decoder takes a byte stream, so a
        // 4-byte code goes before each unit.
        bytes.insert(bytes.end(), {0, 0, 0, 1});
        bytes.insert(bytes.end(), nal.begin(), nal.end());
      }
      H264DecodeResult res = d.decoder->decode(bytes);
      // There is no flush at the end, so the counts below hold only if each access unit gives its
      // picture in the same call.
      if (res.status == H264DecodeStatus::Picture) {
        EXPECT_EQ(res.picture->width(), 96);
        ++n;
      }
    }
    return n;
  };
  EXPECT_EQ(pictures(kH264DecoderMaxPixels), static_cast<int>(out.size()));
  // libavcodec counts its padded buffer, somewhat more than the picture itself.
  EXPECT_EQ(pictures(2 * 96 * 64), static_cast<int>(out.size()));
  // The limit is 3072 pixels against a picture of 6144, so the stream that decoded above must now
  // give nothing.
  EXPECT_EQ(pictures(96 * 64 / 2), 0);
}

TEST(H264Encoder, RejectsAPictureOfAnotherSize) {
  H264OpenResult r = openH264Encoder(smallSettings());
  ASSERT_TRUE(r.encoder);
  I420Buffer wrong = test::movingPicture(64, 64, 0);
  std::vector<EncodedAccessUnit> out;
  // The encoder was opened for 96x64. A 64x64 picture must fail without adding anything to the
  // output.
  EXPECT_LT(r.encoder->encode(wrong.view(), 0, out), 0);
  EXPECT_TRUE(out.empty());
}

TEST(H264Encoder, RateChangesApplyBetweenPictures) {
  H264OpenResult r = openH264Encoder(smallSettings());
  ASSERT_TRUE(r.encoder);
  std::vector<EncodedAccessUnit> out;
  I420Buffer pic = test::movingPicture(96, 64, 0);
  // One picture is encoded first, so that the new rates meet an encoder that is already running.
  ASSERT_EQ(r.encoder->encode(pic.view(), 0, out), 0);
  H264RateControl lower{50000, 75000, 75000};
  r.encoder->setRateControl(lower);
  EXPECT_EQ(r.encoder->rateControl(), lower);
  test::CaptureSink log;
  for (int i = 1; i < 4; ++i) {
    pic = test::movingPicture(96, 64, i);
    EXPECT_EQ(r.encoder->encode(pic.view(), i, out), 0) << "libx264 takes new rates without reopening";
  }
  EXPECT_EQ(out.size(), 4u);
  // Unchanged parameter sets mean that a receiver can go on with the ones it was given at the
  // start.
  for (const auto& au : out) EXPECT_FALSE(au.parameterSetsChanged);
  // Lowering never passes through a limit below the average (x264 would fall back to CBR).
  EXPECT_FALSE(log.contains("less than average")) << log.all();
  // Raising has the opposite trap to lowering: if the average went to 400000 first, it would stand
  // above the old limit of 75000. On the way down, a limit of 75000 set first would stand below
  // the old average of 200000.
  r.encoder->setRateControl({400000, 600000, 600000});
  pic = test::movingPicture(96, 64, 4);
  EXPECT_EQ(r.encoder->encode(pic.view(), 4, out), 0);
  EXPECT_FALSE(log.contains("less than average")) << log.all();
}

// The picture is larger than in the other tests: 192 lines are 12 rows of macroblocks, which
// leaves room for several slices. They must still arrive as one access unit.
TEST(H264Encoder, SeveralThreadsCutAPictureIntoSlices) {
  H264EncoderSettings s = smallSettings();
  s.width = 320;
  s.height = 192;
  s.threads = 4;
  H264OpenResult r = openH264Encoder(s);
  ASSERT_TRUE(r.encoder);
  std::vector<EncodedAccessUnit> out;
  I420Buffer pic = test::movingPicture(320, 192, 0);
  ASSERT_EQ(r.encoder->encode(pic.view(), 0, out), 0);
  ASSERT_EQ(out.size(), 1u);
  int slices = 0;
  // The first picture is a key frame, so its slices are IDR slices; each comparison adds 0 or 1.
  for (const auto& nal : out[0].nalUnits) slices += nalType(nal) == kNalIdrSlice;
  EXPECT_GT(slices, 1);
}

TEST(H264Encoder, AutomaticBackendFallsBackToSoftwareWithoutVaapi) {
  H264EncoderSettings s = smallSettings();
  s.backend = H264Backend::Automatic;
  H264OpenResult r = openH264Encoder(s);
  ASSERT_TRUE(r.encoder) << r.reason;
  // Without the device directory there is no VAAPI, so the outcome is certain: Automatic falls
  // back, while Hardware fails with a reason. With it, either encoder is right, since a device
  // need not be able to encode H.264.
  if (!std::filesystem::exists("/dev/dri")) {
    EXPECT_EQ(r.encoder->name(), "libx264");
    s.backend = H264Backend::Hardware;
    H264OpenResult hw = openH264Encoder(s);
    EXPECT_FALSE(hw.encoder);
    EXPECT_FALSE(hw.reason.empty());
  } else {
    EXPECT_TRUE(r.encoder->name() == "h264_vaapi" || r.encoder->name() == "libx264");
  }
}

}  // namespace
}  // namespace pivra::codec
