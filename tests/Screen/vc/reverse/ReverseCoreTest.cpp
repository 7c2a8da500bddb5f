// The reverse screen without its window: reassembly of the live channel's chunks, input
// messages and their mapping, and the screen's life (registrations, closing, notifications).
#include <gtest/gtest.h>

#include <any>
#include <cstdint>
#include <thread>
#include <vector>

#include "Screen/vc/reverse/RemoteInputMessage.h"
#include "Screen/vc/reverse/ReverseScreenCore.h"
#include "Screen/vc/reverse/ReverseStreamAssembler.h"
#include "Screen/vc/reverse/reverse_test_support.h"
#include "media/video/VideoPlayer.h"
#include "media/video/h264_fixture.h"
#include "platform/dispatch/dispatch.h"
#include "platform/notify/notify.h"
#include "support/capture_sink.h"
#include "support/test_main_loop.h"

namespace pivra::reverse {
namespace {

using test::Bytes;

Bytes header(uint32_t length) {
  Bytes h(16, 0xEE);  // bytes 0 to 11 are not read
  h[12] = static_cast<uint8_t>(length >> 24);
  h[13] = static_cast<uint8_t>(length >> 16);
  h[14] = static_cast<uint8_t>(length >> 8);
  h[15] = static_cast<uint8_t>(length);
  return h;
}

Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// ---- reassembly -----------------------------------------------------------------------------

TEST(ReverseStreamAssemblerTest, PacketOverThreeChunksComesOutOnceWhenItsLastByteArrives) {
  Bytes payload = test::framePacket(Bytes(1000, 0x42));
  ReverseStreamAssembler a;
  EXPECT_TRUE(a.append({payload.data(), 10}).empty());  // not even a whole header
  EXPECT_TRUE(a.append({payload.data() + 10, 500}).empty());
  auto out = a.append({payload.data() + 510, payload.size() - 510});
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0], Bytes(1000, 0x42));
  EXPECT_EQ(a.buffered(), 0u);
  EXPECT_TRUE(a.append({}).empty());
}

TEST(ReverseStreamAssemblerTest, TwoPacketsInOneChunkComeOutInOrderAndAPartialThirdWaits) {
  Bytes third = cat({header(5), Bytes{9, 9}});
  Bytes chunk = cat({header(3), Bytes{1, 2, 3}, header(2), Bytes{4, 5}, third});
  ReverseStreamAssembler a;
  auto out = a.append(chunk);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0], (Bytes{1, 2, 3}));
  EXPECT_EQ(out[1], (Bytes{4, 5}));
  EXPECT_EQ(a.buffered(), third.size());
  out = a.append(Bytes{9, 9, 9});
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0], (Bytes{9, 9, 9, 9, 9}));
}

TEST(ReverseStreamAssemblerTest, ExactlyAHeaderWaitsEvenWithLengthZero) {
  ReverseStreamAssembler a;
  EXPECT_TRUE(a.append(header(0)).empty());
  EXPECT_EQ(a.buffered(), 16u);
  // One byte more: the empty packet is taken, the byte waits.
  auto out = a.append(Bytes{7});
  ASSERT_EQ(out.size(), 1u);
  EXPECT_TRUE(out[0].empty());
  EXPECT_EQ(a.buffered(), 1u);
}

// A receiver sending garbage on the live channel (a megabyte of 0xFF: each 16 bytes a header
// with a length above the cap) gets one log line for the burst, not one a chunk.
TEST(ReverseStreamAssemblerTest, ABurstOfRejectedChunksIsLoggedOnce) {
  ReverseStreamAssembler a;
  test::CaptureSink sink;
  for (int i = 0; i < 1000; ++i) a.append(cat({header(0xFFFFFFFFu), Bytes(1024, 0xFF)}));
  EXPECT_EQ(a.rejectedPackets(), 1000u);
  size_t lines = 0;
  for (const auto& l : sink.lines()) lines += l.find("rejected") != std::string::npos;
  EXPECT_EQ(lines, 1u) << sink.folded();
}

TEST(ReverseStreamAssemblerTest, LengthsAboveTheCapAreRejectedWithoutCollecting) {
  struct Case {
    uint32_t length;
    bool accepted;
  };
  const Case cases[] = {
      {0xFFFFFFFFu, false},
      {0xFFFFFFF0u, false},  // header + length would wrap in 32 bits
      {static_cast<uint32_t>(ReverseStreamAssembler::kMaxPayload) + 1, false},
      {static_cast<uint32_t>(ReverseStreamAssembler::kMaxPayload), true},
  };
  for (const auto& c : cases) {
    ReverseStreamAssembler a;
    test::CaptureSink sink;
    auto out = a.append(cat({header(c.length), Bytes(64, 0x11)}));
    EXPECT_TRUE(out.empty());
    if (c.accepted) {
      EXPECT_EQ(a.buffered(), 80u) << c.length;
      EXPECT_EQ(a.rejectedPackets(), 0u);
      continue;
    }
    EXPECT_EQ(a.buffered(), 0u) << c.length;
    EXPECT_LT(a.bufferCapacity(), 4096u) << c.length;
    EXPECT_EQ(a.rejectedPackets(), 1u);
    EXPECT_TRUE(sink.contains("rejected")) << sink.all();
    // More of the stream does not pile up behind the bad length...
    for (int i = 0; i < 20; ++i) a.append(Bytes(64 * 1024, 0xFF));
    EXPECT_LT(a.buffered(), 64u * 1024 + 16);
    // ...and the next header after a clean cut is read again.
    ReverseStreamAssembler b;
    b.append(cat({header(c.length), Bytes(8, 0)}));
    out = b.append(cat({header(2), Bytes{1, 2}}));
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0], (Bytes{1, 2}));
  }
}

TEST(ReverseStreamAssemblerTest, PacketOfExactlyTheCapIsAssembled) {
  const size_t n = ReverseStreamAssembler::kMaxPayload;
  Bytes packet = cat({header(static_cast<uint32_t>(n)), Bytes(n, 0x5A)});
  ReverseStreamAssembler a;
  size_t got = 0;
  for (size_t pos = 0; pos < packet.size(); pos += 65536) {
    auto out = a.append({packet.data() + pos, std::min<size_t>(65536, packet.size() - pos)});
    for (auto& p : out) got += p.size();
  }
  EXPECT_EQ(got, n);
}

// ---- input mapping --------------------------------------------------------------------------

using Msg = RemoteInputMessage;

TEST(RemoteInputTest, LetterboxOfThePictureAboveTheBar) {
  struct Case {
    double w, h, viewW, viewH, aspect, ox, oy;
  };
  const Case cases[] = {
      {1920, 1080, 800, 650, 1920.0 / 1080, 0, 75},                 // bars above and below
      {1080, 1920, 800, 650, 0.5625, (800 - 600 * 0.5625) * 0.5, 0},  // bars at the sides
      {800, 600, 800, 650, 800.0 / 600, 0, 0},                      // fills the area
      {0, 1080, 800, 650, 0, 0, 0},                                 // size not known yet
  };
  for (const auto& c : cases) {
    Letterbox l = letterboxFor(c.w, c.h, c.viewW, c.viewH);
    EXPECT_DOUBLE_EQ(l.aspectRatio, c.aspect) << c.w << "x" << c.h;
    EXPECT_DOUBLE_EQ(l.offsetX, c.ox) << c.w << "x" << c.h;
    EXPECT_DOUBLE_EQ(l.offsetY, c.oy) << c.w << "x" << c.h;
  }
}

TEST(RemoteInputTest, WindowPointsMapOntoTheReceiversPixels) {
  const Letterbox landscape = letterboxFor(1920, 1080, 800, 650);
  const Letterbox portrait = letterboxFor(1080, 1920, 800, 650);
  const ReceiverPixelSpace wide = receiverPixelSpace(1920, 1080);
  const ReceiverPixelSpace tall = receiverPixelSpace(1080, 1920);
  EXPECT_EQ(tall.width, 1080);
  EXPECT_EQ(tall.height, 1920);
  struct Case {
    const char* what;
    ReverseMouseEvent event;
    double lx, ly;
    const Letterbox& letterbox;
    const ReceiverPixelSpace& space;
    std::optional<Msg> expected;
  };
  const Case cases[] = {
      {"left press in the middle", ReverseMouseEvent::LeftMouseDown, 400, 350, landscape, wide,
       Msg{0x01, 0x00, 0x00, 0x00, 0x03, 0xC0, 0x02, 0x1C}},
      {"top left corner of the picture", ReverseMouseEvent::LeftMouseDown, 0, 575, landscape, wide,
       Msg{0x01, 0x00, 0x00, 0x00, 0, 0, 0, 0}},
      {"top letterbox bar", ReverseMouseEvent::LeftMouseDown, 400, 620, landscape, wide, std::nullopt},
      {"left of a portrait picture", ReverseMouseEvent::LeftMouseDown, 100, 350, portrait, tall, std::nullopt},
      {"portrait middle", ReverseMouseEvent::RightMouseUp, 400, 350, portrait, tall,
       Msg{0x01, 0x01, 0x01, 0x00, 0x02, 0x1C, 0x03, 0xC0}},
      // The right bar: beyond 1080, sent as it is (x = 1788).
      {"right bar of a portrait picture", ReverseMouseEvent::LeftMouseUp, 790, 350, portrait, tall,
       Msg{0x01, 0x00, 0x01, 0x00, 0x06, 0xFC, 0x03, 0xC0}},
      // The bottom bar's free area: y beyond 1080 (y = (625 - 75) x 2.4 = 1320).
      {"bottom bar", ReverseMouseEvent::RightMouseDown, 400, 25, landscape, wide,
       Msg{0x01, 0x01, 0x00, 0x00, 0x03, 0xC0, 0x05, 0x28}},
      {"pointer move", ReverseMouseEvent::MouseMoved, 400, 350, landscape, wide,
       Msg{0x01, 0x01, 0x01, 0x00, 0x03, 0xC0, 0x02, 0x1C}},
      {"left drag", ReverseMouseEvent::LeftMouseDragged, 400, 350, landscape, wide,
       Msg{0x01, 0x00, 0x02, 0x00, 0x03, 0xC0, 0x02, 0x1C}},
      {"scroll", ReverseMouseEvent::ScrollWheel, 400, 350, landscape, wide,
       Msg{0x02, 0x00, 0x00, 0x00, 0x03, 0xC0, 0x02, 0x1C}},
  };
  for (const auto& c : cases) {
    auto point = receiverPointForWindowPoint(c.lx, c.ly, 800, 650, c.letterbox, c.space);
    if (!c.expected) {
      EXPECT_FALSE(point) << c.what;
      continue;
    }
    ASSERT_TRUE(point) << c.what;
    EXPECT_EQ(mouseMessage(c.event, *point), *c.expected) << c.what;
  }
}

TEST(RemoteInputTest, ViewsWithoutPictureAreaAndHugeValuesSendNothingOrStayInSixteenBits) {
  // A view no taller than the bar: nothing to map onto.
  EXPECT_FALSE(receiverPointForWindowPoint(10, 10, 800, 50, Letterbox{}, receiverPixelSpace(0, 0)));
  EXPECT_FALSE(receiverPointForWindowPoint(10, 10, 0, 650, Letterbox{}, receiverPixelSpace(0, 0)));
  // Far beyond the picture: the low 16 bits of the truncated value, no overflow.
  Msg m = mouseMessage(ReverseMouseEvent::LeftMouseDown, ReceiverPoint{70000.9, 1e12});
  EXPECT_EQ(m[4], 0x11);  // 70000 = 0x11170
  EXPECT_EQ(m[5], 0x70);
  EXPECT_EQ(m[6], 0xFF);  // clamped to INT32_MAX first
  EXPECT_EQ(m[7], 0xFF);
}

TEST(RemoteInputTest, ButtonsSendTheirKeyCodes) {
  struct Case {
    int tag;
    std::optional<uint8_t> code;
  };
  const Case cases[] = {{kButtonMultitask, 187}, {kButtonHome, 3}, {kButtonBack, 4}, {kButtonAnnotate, 131},
                        {9, std::nullopt},       {14, std::nullopt}};
  for (const auto& c : cases) EXPECT_EQ(keyCodeForButtonTag(c.tag), c.code) << c.tag;
  EXPECT_EQ(keyMessage(3), (Msg{0x03, 0x03, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(keyMessage(187), (Msg{0x03, 0xBB, 0, 0, 0, 0, 0, 0}));
}

// ---- the screen -----------------------------------------------------------------------------

class CountingHost : public VideoLayerHost {
 public:
  void displayLayerNeedsDisplay() override { ++redraws; }
  std::atomic<int> redraws{0};
};

struct ScreenFixture : ::testing::Test {
  void SetUp() override {
    info.setDisCastWidth(1920);
    info.setDisCastHeight(1080);
    info.setSeverControltype(1);
    core = ReverseScreenCore::create(info, port);
    ReverseScreenCore::WindowHooks hooks;
    hooks.restoreKeptWindow = [this] { events.push_back("restore kept window (end actions " + std::to_string(port->endActions) + ")"); };
    hooks.closeWindow = [this] { events.push_back("close window"); };
    core->setViewSize(800, 650);
    core->viewDidLoad(hooks);
    VideoPlayer::sharedManager().setView(host);
  }
  void TearDown() override {
    if (ReverseScreenCore::current()) core->closeWindow();
    test::drainMainQueue();
    VideoPlayer::sharedManager().setView(std::weak_ptr<VideoLayerHost>());
  }

  NetServiceInfo info;
  std::shared_ptr<test::RecordingPort> port = std::make_shared<test::RecordingPort>();
  std::shared_ptr<CountingHost> host = std::make_shared<CountingHost>();
  std::shared_ptr<ReverseScreenCore> core;
  std::vector<std::string> events;
};

TEST_F(ScreenFixture, SetUpRegistersWithTheSessionAndAppearingMarksReverseCasting) {
  EXPECT_TRUE(port->reverseData);
  EXPECT_TRUE(port->endAction);
  EXPECT_EQ(ReverseScreenCore::current(), core);
  EXPECT_NE(core->h264Decoder(), nullptr);
  EXPECT_EQ(core->bufferedBytes(), 0u);
  core->viewWillAppear();
  EXPECT_EQ(info.rtspStatusType(), SessionStatusReverse);
}

TEST_F(ScreenFixture, LiveChunksFromAnotherQueueAreDecodedOnceOnTheMainQueue) {
  auto s = test::encodeTestStream(320, 180, 2);
  ASSERT_EQ(s.accessUnits.size(), 2u);
  Bytes stream = cat({test::framePacket(s.accessUnits[0]), test::framePacket(s.accessUnits[1])});
  const size_t firstEnd = 16 + s.accessUnits[0].size();
  // Three chunks for the key packet, the last one carrying the lone slice's packet too.
  std::vector<Bytes> chunks = {Bytes(stream.begin(), stream.begin() + 7),
                               Bytes(stream.begin() + 7, stream.begin() + firstEnd - 1),
                               Bytes(stream.begin() + firstEnd - 1, stream.end())};
  std::atomic<bool> decodedOffMain{false};
  auto live = dispatch::createSerialQueue("test.live");
  for (size_t i = 0; i < 2; ++i) live->async([&, i] { port->deliver(chunks[i]); });
  test::drainQueue(live);
  test::drainMainQueue();
  EXPECT_EQ(core->imageBuffeWidth(), 0) << "decoded before its last byte came";
  EXPECT_GT(core->bufferedBytes(), 0u);
  const int before = host->redraws;
  live->async([&] {
    port->deliver(chunks[2]);
    decodedOffMain = core->imageBuffeWidth() != 0;
  });
  // A plain wait: drainQueue would run main-queue blocks meanwhile, and a decode there before
  // the live block's check would read as one made off the main queue.
  live->sync([] {});
  EXPECT_FALSE(decodedOffMain.load());
  ASSERT_TRUE(test::runUntil([&] { return host->redraws - before >= 2; }));
  test::drainMainQueue();
  EXPECT_EQ(host->redraws - before, 2) << "one picture per packet";
  EXPECT_EQ(core->bufferedBytes(), 0u);
  EXPECT_EQ(core->imageBuffeWidth(), 320);
  EXPECT_EQ(core->imageBuffeHeight(), 180);
  // 320 x 180 in 800 x 600 above the bar: bars of 75 above and below.
  EXPECT_DOUBLE_EQ(core->offset_x(), 0);
  EXPECT_DOUBLE_EQ(core->offset_y(), 75);
  auto shown = VideoPlayer::sharedManager().displayLayer()->currentPicture();
  ASSERT_NE(shown, nullptr);
  // The lone slice's picture (phase 1) is the one shown, not the key picture (phase 0).
  EXPECT_LT(test::meanDifferenceToSource(shown->pixels.data(), shown->stride, 320, 180, 1, 320, 180, true), 8.0);
  EXPECT_GT(test::meanDifferenceToSource(shown->pixels.data(), shown->stride, 320, 180, 0, 320, 180, true), 15.0);
}

TEST_F(ScreenFixture, UnitsWaitingForTheMainQueueAreCappedAndDecodingGoesOnAtTheNextKeyFrame) {
  auto s = test::encodeTestStream(320, 180, 60);
  // A key frame with more than a full queue of units before it and two slices after it.
  size_t key = 0;
  for (size_t i = ReverseScreenCore::kMaxWaitingUnits + 2; i + 2 < s.keyFrames.size() && !key; ++i) {
    if (s.keyFrames[i] && !s.keyFrames[i + 1] && !s.keyFrames[i + 2]) key = i;
  }
  ASSERT_NE(key, 0u) << "no key frame far enough in";

  // The main queue is busy elsewhere: everything up to the next key frame arrives before it
  // runs once.
  for (size_t i = 0; i < key; ++i) {
    port->deliver(test::framePacket(s.accessUnits[i]));
    EXPECT_LE(core->waitingUnits(), ReverseScreenCore::kMaxWaitingUnits) << "unit " << i;
  }
  EXPECT_GT(core->droppedUnits(), 0u);
  // What waited was dropped; slices without their key frame are not taken in.
  EXPECT_EQ(core->waitingUnits(), 0u);

  // The key frame and the two slices after it are decoded, nothing of the stretch before.
  for (size_t i = key; i < key + 3; ++i) port->deliver(test::framePacket(s.accessUnits[i]));
  const int before = host->redraws;
  test::drainMainQueue();
  EXPECT_EQ(host->redraws - before, 3);
  EXPECT_EQ(core->waitingUnits(), 0u);
  auto shown = VideoPlayer::sharedManager().displayLayer()->currentPicture();
  ASSERT_NE(shown, nullptr);
  EXPECT_LT(test::meanDifferenceToSource(shown->pixels.data(), shown->stride, 320, 180, static_cast<int>(key + 2), 320,
                                         180, true),
            8.0);
}

TEST_F(ScreenFixture, AMegabyteOfPrefixUnitsIsSplitWithoutACallPerUnit) {
  // One live packet of 1 MiB of 0x0E: a prefix unit every 9 bytes, some 116,000 of them.
  port->deliver(test::framePacket(Bytes(1 << 20, 0x0E)));
  test::drainMainQueue();
  EXPECT_EQ(core->imageBuffeWidth(), 0);
  EXPECT_EQ(core->bufferedBytes(), 0u);
  // The stream goes on normally after it.
  auto s = test::encodeTestStream(320, 180, 1);
  port->deliver(test::framePacket(s.accessUnits[0]));
  ASSERT_TRUE(test::runUntil([&] { return core->imageBuffeWidth() == 320; }));
}

TEST_F(ScreenFixture, ResizeRecomputesTheLetterbox) {
  auto s = test::encodeTestStream(320, 180, 1);
  port->deliver(test::framePacket(s.accessUnits[0]));
  ASSERT_TRUE(test::runUntil([&] { return core->imageBuffeWidth() == 320; }));
  EXPECT_DOUBLE_EQ(core->offset_y(), 75);
  core->setViewSize(1000, 450);  // 1000 x 400 above the bar: side bars now
  core->sizeChange();
  EXPECT_DOUBLE_EQ(core->aspectRatio(), 320.0 / 180);
  EXPECT_DOUBLE_EQ(core->offset_y(), 0);
  EXPECT_DOUBLE_EQ(core->offset_x(), (1000 - 400 * (320.0 / 180)) * 0.5);
}

TEST_F(ScreenFixture, InputGoesToTheSessionUntilTheReceiverAllowsNoRemoteControl) {
  auto s = test::encodeTestStream(1920 / 4, 1080 / 4, 1);
  port->deliver(test::framePacket(s.accessUnits[0]));
  ASSERT_TRUE(test::runUntil([&] { return core->aspectRatio() != 0; }));
  core->sendEventToServceWithEvent(ReverseMouseEvent::LeftMouseDown, 400, 350);
  core->sendEventToServceWithEvent(ReverseMouseEvent::LeftMouseDown, 400, 620);  // top bar: nothing
  core->buttonAction(kButtonHome);
  core->buttonAction(99);  // no such button: nothing
  EXPECT_TRUE(core->showsRemoteControls());
  info.setSeverControltype(4);
  EXPECT_FALSE(core->showsRemoteControls());
  core->sendEventToServceWithEvent(ReverseMouseEvent::LeftMouseDown, 400, 350);
  core->buttonAction(kButtonHome);
  const std::vector<Bytes> expected = {{0x01, 0x00, 0x00, 0x00, 0x03, 0xC0, 0x02, 0x1C},
                                       {0x03, 0x03, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}};
  EXPECT_EQ(port->messages(), expected);
}

TEST_F(ScreenFixture, ClosingHandsTheKeptWindowBackEndsTheCastAndStopsThePlayer) {
  auto s = test::encodeTestStream(320, 180, 1);
  port->deliver(test::framePacket(s.accessUnits[0]));
  ASSERT_TRUE(test::runUntil([&] { return core->h264Decoder()->hasSession(); }));
  test::drainMainQueue();
  ASSERT_NE(VideoPlayer::sharedManager().displayLayer()->currentPicture(), nullptr);

  notify::NotificationCenter::defaultCenter().post(kReverseWindowWillCloseNotification);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0], "restore kept window (end actions 0)");  // before the cast ends
  EXPECT_EQ(port->endActions, 1);
  EXPECT_EQ(ReverseScreenCore::current(), nullptr);
  EXPECT_EQ(VideoPlayer::sharedManager().displayLayer()->currentPicture(), nullptr);
  EXPECT_TRUE(core->h264Decoder()->hasSession()) << "stopDecode is queued, not run inline";
  test::drainMainQueue();
  EXPECT_FALSE(core->h264Decoder()->hasSession());
}

TEST_F(ScreenFixture, TheEndOfTheCastAndTheSessionChannelsNumbersCloseTheWindowOnTheMainQueue) {
  // The end handler runs on the session's queue; the close comes on the main queue.
  std::thread([&] { port->endAction(); }).join();
  EXPECT_TRUE(events.empty());
  test::drainMainQueue();
  EXPECT_EQ(events, (std::vector<std::string>{"close window"}));

  // The session channel's numbers close: 0 after a reconnect, 2 at give-up (as int64 or int).
  // The receiver's pushed moderator messages (an invitation, a withdrawal) and other numbers
  // leave the reverse cast open.
  const struct {
    std::any object;
    bool closes;
  } cases[] = {
      {std::any(int64_t{0}), true},
      {std::any(int64_t{2}), true},
      {std::any(int{2}), true},
      {std::any(int64_t{1}), false},
      {std::any(std::vector<uint8_t>{'M', 'O', 'D', 'E', 'R', 'A', 'T', 'O', 'R'}), false},
      {std::any(), false},
  };
  for (const auto& c : cases) {
    events.clear();
    std::thread([&] { notify::NotificationCenter::defaultCenter().post(kRTSPConnectStateNotification, c.object); }).join();
    test::drainMainQueue();
    EXPECT_EQ(events, c.closes ? std::vector<std::string>{"close window"} : std::vector<std::string>{})
        << c.object.type().name();
  }
}

TEST_F(ScreenFixture, NothingHappensOnceTheScreenIsGone) {
  auto block = port->reverseData;
  auto end = port->endAction;
  core->closeWindow();
  test::drainMainQueue();
  std::weak_ptr<ReverseScreenCore> weak = core;
  core.reset();
  EXPECT_TRUE(weak.expired());
  auto s = test::encodeTestStream(320, 180, 1);
  block(test::framePacket(s.accessUnits[0]));
  end();
  notify::NotificationCenter::defaultCenter().post(kRTSPConnectStateNotification, int64_t{0});
  test::drainMainQueue();
  EXPECT_EQ(events.size(), 1u);  // only the restore of the close above
}

}  // namespace
}  // namespace pivra::reverse
