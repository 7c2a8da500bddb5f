// The sound path against real peers: PulseAudio records the default input (the monitor of
// "PivraAudio") while a tone plays into it; the capture encodes AAC and frames each access
// unit; the receiver peer's recorded media stream decodes with FFmpeg to the tone.

#include <gtest/gtest.h>

#include <cstdlib>

#include "Screen/vc/capture/ScreenCastCapture.h"
#include "Screen/vc/capture/capture_test_support.h"
#include "platform/audio/capture/tone_player.h"
#include "platform/codec/aac/aac_test_decoder.h"
#include "protocol/NetServiceInfo.h"
#include "support/receiver/ReceiverPeer.h"
#include "support/test_main_loop.h"

namespace pivra {
namespace {

using namespace std::chrono_literals;
using test::receiver::Channel;

TEST(CastPipelineAudioTest, ToneReachesTheReceiverAsAacPackets) {
  if (!std::getenv("PULSE_SERVER")) GTEST_SKIP() << "no PULSE_SERVER (PulseAudio is started by scripts/test-peers.sh)";
  test::receiver::ReceiverOptions ro;
  ro.sessionPort = ro.rtcpPort = ro.controlPort = ro.mediaPort = 0;
  ro.listen = {false, false, false, true};
  test::receiver::ReceiverPeer peer(ro);
  auto sink = std::make_shared<test::TcpMediaSink>(peer.address(), peer.port(Channel::Media));
  ASSERT_TRUE(sink->connected());

  NetServiceInfo info;
  info.setSsrc(std::string("77"));
  auto displays = std::make_shared<test::FixedDisplays>();
  ScreenCastCapture::Dependencies d;
  d.grabber = std::make_shared<x11::FakeScreenGrabber>(x11::GrabSize{64, 64});
  d.displays = displays;
  d.sink = sink;
  d.session = &info;
  // No encoder: this cast sends sound only; the timer runs so that `casting` is set.
  auto capture = ScreenCastCapture::create(d);

  test::TonePlayer tone(1000, 6);
  capture->initOutputQueue();
  capture->waitForSoundSetUp();
  // Sound before the timer runs is dropped.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(sink->bytesSent(), 0u);
  capture->startTimer();
  ASSERT_TRUE(test::runUntil([&] { return sink->bytesSent() > 20000; }, 15s)) << "no sound packets";
  capture->setVoiceOn(false);  // muted: nothing more is sent
  std::this_thread::sleep_for(100ms);
  const uint64_t mutedAt = sink->bytesSent();
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(sink->bytesSent(), mutedAt);
  capture->stopTimer();
  capture->stopSoundCapture();
  capture->waitForSoundSetUp();
  ASSERT_TRUE(peer.waitForBytes(Channel::Media, mutedAt, 10s));

  std::vector<std::vector<uint8_t>> units;
  for (const auto& p : test::splitMediaStream(peer.bytes(Channel::Media))) {
    EXPECT_EQ(p.header.marker, 1);
    EXPECT_EQ(p.header.kind, MediaPacketKindSound);
    EXPECT_EQ(p.header.ssrc, 77);
    EXPECT_EQ(p.header.length, p.payload.size());
    units.push_back(p.payload);
  }
  ASSERT_GE(units.size(), 10u);
  auto sound = test::decodeRawAac(units);
  EXPECT_EQ(sound.errors, 0);
  EXPECT_EQ(sound.sampleRate, 48000);
  EXPECT_EQ(sound.channels, 2);
  EXPECT_NEAR(test::toneFrequency(sound.left, 48000), 1000, 10);
  EXPECT_GT(test::rms(sound.left), 0.1);
}

}  // namespace
}  // namespace pivra
