// The reverse stream's decoder, fed real H.264 from the host's encoder, and the player.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <vector>

#include "media/video/VideoH264Decoder.h"
#include "media/video/VideoPlayer.h"
#include "media/video/ffmpeg_h264_fixture.h"
#include "media/video/h264_fixture.h"
#include "support/capture_sink.h"

namespace pivra {
namespace {

using test::Bytes;

class Recorder : public VideoH264DecoderDelegate {
 public:
  void decoderDidDecodingFrame(VideoH264Decoder&, const codec::I420BufferPtr& picture) override {
    pictures.push_back(picture);
  }
  std::vector<codec::I420BufferPtr> pictures;
};

struct DecoderFixture : ::testing::Test {
  void TestBody() override {}
  void SetUp() override { decoder.setDelegate(recorder); }
  void feed(const Bytes& au) { decoder.decodeNalu(au.data(), static_cast<uint32_t>(au.size())); }
  // How far a decoded picture is from the source picture it was made of.
  double difference(const codec::I420BufferPtr& p, int phase, int w, int h, bool bandOnly = false) {
    auto argb = argbFromI420(*p);
    return test::meanDifferenceToSource(argb->pixels.data(), argb->stride, argb->width, argb->height, phase, w, h,
                                        bandOnly);
  }
  std::shared_ptr<Recorder> recorder = std::make_shared<Recorder>();
  VideoH264Decoder decoder;
};

TEST_F(DecoderFixture, KeyUnitDecodesItsIdrAndLaterSlicesUseTheStoredSets) {
  auto s = test::encodeTestStream(320, 180, 4);
  ASSERT_EQ(s.accessUnits.size(), 4u);
  ASSERT_TRUE(s.keyFrames[0]);
  ASSERT_FALSE(s.keyFrames[1]);
  // The key unit carries SPS, PPS, the encoder's SEI and the IDR slice: the split must pass the SEI.
  std::vector<uint8_t> types;
  for (auto nal : codec::splitAnnexB(s.accessUnits[0])) types.push_back(codec::nalType(nal));
  EXPECT_EQ(types, (std::vector<uint8_t>{7, 8, 6, 5}));
  for (const auto& au : s.accessUnits) feed(au);
  ASSERT_EQ(recorder->pictures.size(), 4u);
  EXPECT_EQ(decoder.sps(), s.sets.sps);
  EXPECT_EQ(decoder.pps(), s.sets.pps);
  for (int i = 0; i < 4; ++i) {
    ASSERT_EQ(recorder->pictures[i]->width(), 320);
    ASSERT_EQ(recorder->pictures[i]->height(), 180);
    // Each picture is the one encoded in that place, not its neighbour (the bar moves).
    EXPECT_LT(difference(recorder->pictures[i], i, 320, 180), 6.0) << "picture " << i;
    EXPECT_LT(difference(recorder->pictures[i], i, 320, 180, true), 8.0) << "picture " << i;
    if (i > 0) {
      EXPECT_GT(difference(recorder->pictures[i], i - 1, 320, 180, true), 15.0) << "picture " << i;
    }
  }
}

TEST_F(DecoderFixture, SliceBeforeAnyParameterSetsIsNotDecoded) {
  auto s = test::encodeTestStream(320, 180, 3);
  ASSERT_EQ(s.accessUnits.size(), 3u);
  feed(s.accessUnits[1]);
  feed(s.accessUnits[2]);
  EXPECT_TRUE(recorder->pictures.empty());
  EXPECT_FALSE(decoder.hasSession());
  EXPECT_EQ(decoder.spsSize(), 0);
  feed(s.accessUnits[0]);
  ASSERT_EQ(recorder->pictures.size(), 1u);
  EXPECT_TRUE(decoder.hasSession());
}

TEST_F(DecoderFixture, UnitsTooShortToHoldTheirTypeAreLeftAlone) {
  // Exactly sized buffers: any read past their end is caught by the address sanitizer.
  const std::vector<Bytes> cases = {
      {},
      {0x00},
      {0x00, 0x00, 0x00, 0x01},                                // a start code alone
      {0x00, 0x00, 0x00, 0x01, 0x6E},                          // a prefix unit cut short
      {0x00, 0x00, 0x00, 0x01, 0x6E, 0x80, 0x00, 0x00, 0x00},  // a prefix unit and nothing after
      {0x00, 0x00, 0x00, 0x01, 0x67, 0x00, 0x00, 0x00, 0x01},  // an SPS, then a start code at the end
      {0x00, 0x00, 0x00, 0x01, 0x41},                          // a slice header byte only
  };
  for (const auto& c : cases) {
    auto heap = std::make_unique<uint8_t[]>(c.size() + (c.empty() ? 1 : 0));
    std::copy(c.begin(), c.end(), heap.get());
    decoder.decodeNalu(heap.get(), static_cast<uint32_t>(c.size()));
  }
  EXPECT_TRUE(recorder->pictures.empty());
  EXPECT_FALSE(decoder.hasSession());
  EXPECT_EQ(decoder.decodeWithSize(nullptr, 0), nullptr);
}

TEST_F(DecoderFixture, LongParameterSetsAreKeptWhole) {
  Bytes sps(100), pps(200);
  sps[0] = 0x67;
  pps[0] = 0x68;
  for (size_t i = 1; i < sps.size(); ++i) sps[i] = static_cast<uint8_t>(0x10 + i % 0xE0);
  for (size_t i = 1; i < pps.size(); ++i) pps[i] = static_cast<uint8_t>(0x20 + i % 0xD0);
  Bytes au;
  test::appendNal(au, sps);
  test::appendNal(au, pps);
  test::appendNal(au, Bytes{0x65, 0x88, 0x84, 0x21});
  feed(au);
  EXPECT_EQ(decoder.sps(), sps);
  EXPECT_EQ(decoder.pps(), pps);
  // Garbage sets give no picture (the decoder refuses the slice), and nothing breaks.
  EXPECT_TRUE(recorder->pictures.empty());
}

TEST_F(DecoderFixture, PrefixUnitIsSkippedAndTheRestDecoded) {
  auto s = test::encodeTestStream(320, 180, 1);
  ASSERT_EQ(s.accessUnits.size(), 1u);
  Bytes au = {0x00, 0x00, 0x00, 0x01, 0x6E, 0x80, 0x00, 0x00, 0x00};
  au.insert(au.end(), s.accessUnits[0].begin(), s.accessUnits[0].end());
  feed(au);
  EXPECT_EQ(recorder->pictures.size(), 1u);
}

TEST_F(DecoderFixture, LoneIdrAfterKnownSetsDecodes) {
  auto s = test::encodeTestStream(320, 180, 5, /*keyInterval=*/2);
  ASSERT_EQ(s.accessUnits.size(), 5u);
  ASSERT_TRUE(s.keyFrames[2]);
  feed(s.accessUnits[0]);
  feed(s.accessUnits[1]);
  // The second key picture without its parameter sets in front.
  Bytes lone;
  for (auto nal : codec::splitAnnexB(s.accessUnits[2]))
    if (codec::nalType(nal) == codec::kNalIdrSlice) test::appendNal(lone, Bytes(nal.begin(), nal.end()));
  ASSERT_FALSE(lone.empty());
  feed(lone);
  ASSERT_EQ(recorder->pictures.size(), 3u);
  EXPECT_LT(difference(recorder->pictures[2], 2, 320, 180, true), 8.0);
}

TEST_F(DecoderFixture, ReceiverThatTurnsToPortraitIsFollowedAtItsNextKeyFrame) {
  auto landscape = test::encodeTestStream(320, 180, 2);
  auto portrait = test::encodeTestStream(180, 320, 2);
  for (const auto& au : landscape.accessUnits) feed(au);
  for (const auto& au : portrait.accessUnits) feed(au);
  ASSERT_EQ(recorder->pictures.size(), 4u);
  EXPECT_EQ(recorder->pictures[1]->width(), 320);
  EXPECT_EQ(recorder->pictures[2]->width(), 180);
  EXPECT_EQ(recorder->pictures[3]->height(), 320);
  EXPECT_LT(difference(recorder->pictures[3], 1, 180, 320, true), 8.0);
}

TEST_F(DecoderFixture, StopDecodeDropsTheSessionAndTheStoredSetsOpenANewOne) {
  auto s = test::encodeTestStream(320, 180, 2);
  feed(s.accessUnits[0]);
  ASSERT_TRUE(decoder.hasSession());
  decoder.stopDecode();
  EXPECT_FALSE(decoder.hasSession());
  EXPECT_TRUE(decoder.initH264Decoder());
  EXPECT_TRUE(decoder.hasSession());
  feed(s.accessUnits[0]);
  EXPECT_EQ(recorder->pictures.size(), 2u);
}

TEST_F(DecoderFixture, InitWithoutBothSetsAnswersNo) {
  EXPECT_FALSE(decoder.initH264Decoder());
  Bytes au;
  test::appendNal(au, Bytes{0x67, 0x42, 0x00, 0x1E});
  test::appendNal(au, Bytes{0x06, 0x05, 0x01});  // an SEI: not a parameter set
  feed(au);
  EXPECT_EQ(decoder.spsSize(), 4);
  EXPECT_FALSE(decoder.initH264Decoder());
}

// ---- a real encoder's stream ---------------------------------------------------------------

// The ffmpeg command line's stream cut into packets as receivers do: one NAL unit each, one or
// two access units each, or three units each wherever pictures begin (the key picture's
// parameter sets and SEI in one packet, its slice and the next two pictures in the next); and,
// each picture in four slices, one slice a packet, three units a packet (a picture's slices
// over two packets), or one or two access units each. Every picture comes out with the packet
// that completes it, in order, and each is ffmpeg's own decode of it.
struct StreamCase {
  int slices;
  test::Framing framing;
};

std::string caseName(const StreamCase& c) { return test::framingName(c.framing) + (c.slices == 1 ? "" : "FourSlices"); }

void PrintTo(const StreamCase& c, std::ostream* os) { *os << caseName(c); }

class FfmpegStreamTest : public DecoderFixture, public ::testing::WithParamInterface<StreamCase> {};

TEST_P(FfmpegStreamTest, EveryPictureIsTheReferenceDecode) {
  const auto& fixture = test::ffmpegFixture(GetParam().slices);
  ASSERT_TRUE(fixture) << "ffmpeg could not make the stream";
  const auto cut = test::cutStream(fixture->stream, GetParam().framing);
  // What the stream holds: 120 pictures, the key picture's SEI and IDR behind 3-byte start codes.
  const auto units = test::streamUnits(fixture->stream);
  ASSERT_GE(units.size(), 4u);
  EXPECT_EQ(units[2].type, 6);
  EXPECT_EQ(units[3].type, 5);
  EXPECT_EQ(units[3].bytes[2], 1) << "a 3-byte start code";
  size_t slices = 0, firstSlices = 0;
  for (const auto& u : units) {
    slices += u.type == 1 || u.type == 5;
    firstSlices += u.firstSliceOfPicture;
  }
  ASSERT_EQ(firstSlices, 120u);
  EXPECT_EQ(slices, 120u * GetParam().slices);
  ASSERT_EQ(fixture->reference.size(), 120u);

  size_t shown = 0, worst = 0;
  double worstPsnr = 99;
  for (size_t i = 0; i < cut.payloads.size(); ++i) {
    const size_t before = recorder->pictures.size();
    feed(cut.payloads[i]);
    ASSERT_EQ(recorder->pictures.size(), before + size_t(cut.completes[i])) << "packet " << i;
    for (size_t k = before; k < recorder->pictures.size(); ++k, ++shown) {
      const auto& p = recorder->pictures[k];
      ASSERT_EQ(p->width(), test::FfmpegFixture::kWidth);
      ASSERT_EQ(p->height(), test::FfmpegFixture::kHeight);
      auto argb = argbFromI420(*p);
      const double q = test::psnr(test::tilesOfShownPicture(argb->pixels.data(), argb->stride, argb->width, argb->height),
                                  fixture->reference[shown]);
      if (q < worstPsnr) {
        worstPsnr = q;
        worst = shown;
      }
    }
  }
  EXPECT_EQ(recorder->pictures.size(), fixture->reference.size());
  EXPECT_GT(worstPsnr, 45.0) << "picture " << worst << " differs from ffmpeg's decode";
}

INSTANTIATE_TEST_SUITE_P(
    Framings, FfmpegStreamTest,
    ::testing::Values(StreamCase{1, test::Framing::OneUnitPerPacket}, StreamCase{1, test::Framing::AccessUnits},
                      StreamCase{1, test::Framing::TwoPicturesPerPacket}, StreamCase{1, test::Framing::UnitsInThrees},
                      StreamCase{4, test::Framing::OneUnitPerPacket}, StreamCase{4, test::Framing::UnitsInThrees},
                      StreamCase{4, test::Framing::AccessUnits}, StreamCase{4, test::Framing::TwoPicturesPerPacket}),
    [](const auto& info) { return caseName(info.param); });

// Pictures in four slices, one slice a packet, where slices of picture 5 never come: a picture
// whose last slice is there comes out with it (what is missing concealed); one that lacks its
// last slice comes out when the next picture begins. Either way the later pictures come out with
// their own last slices, and those before are ffmpeg's decode.
TEST_F(DecoderFixture, APictureLackingSlicesComesOutAndTheStreamGoesOn) {
  const auto& fixture = test::ffmpegFixture(4);
  ASSERT_TRUE(fixture) << "ffmpeg could not make the stream";
  struct Case {
    const char* what;
    std::vector<int> lost;  // slices of picture 5, 1 to 4
  };
  const Case cases[] = {
      {"its last slice", {4}},
      {"all but its first slice", {2, 3, 4}},
      {"a slice in the middle", {2}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    VideoH264Decoder d;
    auto r = std::make_shared<Recorder>();
    d.setDelegate(r);
    const bool lastLost = std::find(c.lost.begin(), c.lost.end(), 4) != c.lost.end();
    int picture = -1, slice = 0;
    size_t out = 0;
    for (const auto& u : test::streamUnits(fixture->stream)) {
      const bool isSlice = u.type == 1 || u.type == 5;
      if (isSlice && u.firstSliceOfPicture) ++picture, slice = 0;
      if (picture == 12) break;  // enough pictures after the loss
      if (isSlice) ++slice;
      if (picture == 5 && std::find(c.lost.begin(), c.lost.end(), slice) != c.lost.end()) continue;
      d.decodeNalu(u.bytes.data(), static_cast<uint32_t>(u.bytes.size()));
      // Out now: the picture this slice completes, or picture 5 as picture 6 begins.
      if (isSlice && slice == 4) ++out;
      if (lastLost && picture == 6 && u.firstSliceOfPicture) ++out;
      ASSERT_EQ(r->pictures.size(), out) << "picture " << picture << ", slice " << slice;
    }
    EXPECT_EQ(r->pictures.size(), 12u) << "pictures 0 to 11";
    for (size_t k = 0; k < 5; ++k) {
      auto argb = argbFromI420(*r->pictures[k]);
      EXPECT_GT(test::psnr(test::tilesOfShownPicture(argb->pixels.data(), argb->stride, argb->width, argb->height),
                           fixture->reference[k]),
                45.0)
          << "picture " << k;
    }
  }
}

// ---- the player ---------------------------------------------------------------------------

class CountingHost : public VideoLayerHost {
 public:
  void displayLayerNeedsDisplay() override { ++redraws; }
  int redraws = 0;
};

TEST(VideoPlayerTest, PicturesGoToTheLayerOnlyWhileItIsOnAView) {
  auto& player = VideoPlayer::sharedManager();
  auto picture = std::make_shared<codec::I420Buffer>(test::testPicture(64, 36, 0));
  player.setView(std::weak_ptr<VideoLayerHost>());
  player.starPlay(picture);
  EXPECT_EQ(player.displayLayer()->currentPicture(), nullptr);

  auto host = std::make_shared<CountingHost>();
  player.setView(host);
  const int before = host->redraws;
  player.starPlay(picture);
  auto shown = player.displayLayer()->currentPicture();
  ASSERT_NE(shown, nullptr);
  EXPECT_GT(host->redraws, before);
  EXPECT_EQ(shown->width, 64);
  EXPECT_EQ(shown->height, 36);
  EXPECT_LT(test::meanDifferenceToSource(shown->pixels.data(), shown->stride, 64, 36, 0, 64, 36), 3.0);

  test::CaptureSink sink;
  player.stopPlay();
  EXPECT_EQ(player.displayLayer()->currentPicture(), nullptr);
  EXPECT_TRUE(sink.contains("Stop Video Capture Session...."));

  host.reset();  // the view is gone: the layer takes nothing
  player.starPlay(picture);
  EXPECT_EQ(player.displayLayer()->currentPicture(), nullptr);
}

TEST(VideoPlayerTest, LayerSitsAboveTheBarAndFitsThePicture) {
  const LayerRect frame = VideoDisplayLayer::frameInView(800, 650);
  EXPECT_EQ(frame, (LayerRect{0, 0, 800, 600}));
  struct Case {
    double pw, ph;
    LayerRect expected;
  };
  const Case cases[] = {
      {1920, 1080, {0, 75, 800, 450}},     // landscape: bars above and below
      {1080, 1920, {231.25, 0, 337.5, 600}},  // portrait: bars left and right
      {800, 600, {0, 0, 800, 600}},        // exactly the layer's shape
      {0, 1080, {}},                       // no picture size
  };
  for (const auto& c : cases) EXPECT_EQ(VideoDisplayLayer::aspectFitRect(c.pw, c.ph, frame), c.expected) << c.pw;
  EXPECT_EQ(VideoDisplayLayer::frameInView(800, 30), (LayerRect{0, 0, 800, 0}));
}

}  // namespace
}  // namespace pivra
