// The portal's screen cast and PipeWire against the run's headless GNOME session: the user's
// first answer in the system dialog, the frames of the shared monitor compared with what our
// test client draws, and a second session that the restore token starts without asking.
#include <gtest/gtest.h>

#include <cstdio>
#include <future>
#include <thread>

#include "platform/wayland/mutter_display_config.h"
#include "platform/wayland/mutter_screencast.h"
#include "platform/wayland/pipewire_stream.h"
#include "platform/wayland/portal_session.h"
#include "support/capture_sink.h"
#include "support/wayland/test_picture.h"
#include "support/wayland/wayland_session.h"

namespace pivra::test::wayland {
namespace {

namespace pw = pivra::wayland;
using namespace std::chrono_literals;

std::string artifact(const std::string& name) { return std::string(PIVRA_TEST_ARTIFACTS) + "/" + name; }

class PortalPipewireTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!enterWaylandSession()) GTEST_SKIP() << "no Wayland session (scripts/test-peers.sh start_wayland)";
    // Input first: its session switches the compositor's animations off.
    input = CompositorInput::open();
    ASSERT_TRUE(input) << "the compositor's own input and screen cast did not open";
    client = TestPictureClient::start();
    ASSERT_TRUE(client) << "the test client did not come up";
    bus = pw::SessionBus::open();
    ASSERT_TRUE(bus);
  }
  void TearDown() override {
    if (HasFailure()) {
      std::printf("---- the program's log ----\n%s\n", programLog.folded().c_str());
      std::printf("%s", sessionReport(input.get()).c_str());
    }
  }

  CaptureSink programLog;  // before the other members: it hears the set-up too

  std::unique_ptr<TestPictureClient> client;
  std::unique_ptr<CompositorInput> input;
  pw::SessionBusPtr bus;
};

TEST_F(PortalPipewireTest, TheDesktopPortalOffersMonitorsWindowsAndThePointer) {
  const auto caps = pw::queryPortalCapabilities(*bus);
  EXPECT_GE(caps.screenCastVersion, 4u);
  EXPECT_TRUE(caps.screenCast());
  EXPECT_TRUE(caps.windows());
  EXPECT_TRUE(caps.cursorModes & pw::kCursorMetadata);
  EXPECT_TRUE(caps.pointer());
  auto monitors = pw::mutterLogicalMonitors(*bus);
  ASSERT_TRUE(monitors && !monitors->empty());
  EXPECT_EQ(monitors->front().width, 1920);
  EXPECT_EQ(monitors->front().height, 1080);
}

TEST_F(PortalPipewireTest, FirstStartAsksTheUserTheRestoreTokenStartsTheNextWithoutAsking) {
  // The newest picture, until it shows the test client (its first frames may come late). Read
  // as fast as it goes: a busy reader must not keep the stream's buffers from the compositor,
  // which drops a picture it finds no buffer for (here the last of the window's appearing).
  auto shot = input->current(20s);
  for (const auto until = std::chrono::steady_clock::now() + 30s;
       shot && matchingTiles(*shot, 2) != 16 && std::chrono::steady_clock::now() < until;)
    shot = input->current(20s);
  ASSERT_TRUE(shot);
  writePng(artifact("wayland-desktop.png"), shot->bgrx.data(), shot->width, shot->height, shot->stride);
  EXPECT_EQ(matchingTiles(*shot, 2), 16) << "the compositor does not show the test picture";

  pw::PortalOptions o;
  o.cursorMode = pw::kCursorMetadata;
  o.persistMode = pw::kPersistUntilRevoked;
  pw::PortalSession first(bus);
  auto started = std::async(std::launch::async, [&] { return first.start(o, 60s); });
  ASSERT_TRUE(answerShareDialog(*input, artifact("wayland-share"))) << "no share dialog came";
  ASSERT_EQ(started.wait_for(30s), std::future_status::ready);
  auto r = started.get();
  ASSERT_EQ(r.outcome, pw::PortalStartResult::Outcome::Started) << r.error;
  ASSERT_EQ(r.streams.size(), 1u);
  ASSERT_TRUE(r.restoreToken) << "persist_mode 2 gave no restore token";
  ASSERT_GE(r.pipewireFd, 0);
  EXPECT_EQ(r.streams[0].width, 1920);
  EXPECT_EQ(r.streams[0].height, 1080);

  auto stream = pw::PipewireStream::connect({.fd = r.pipewireFd, .nodeId = r.streams[0].nodeId});
  ASSERT_TRUE(stream);
  ASSERT_TRUE(stream->waitForFrame(0, 20s));
  pw::StreamFrame f;
  ASSERT_TRUE(stream->copyNewestFrame(f));
  writePng(artifact("wayland-portal-frame.png"), f.bgrx.data(), f.width, f.height, f.stride);
  EXPECT_EQ(f.width, 1920);
  EXPECT_EQ(f.height, 1080);
  EXPECT_EQ(matchingTiles(f, 2), 16);
  // Nothing changes on screen: no new frame comes, the newest stays readable.
  const uint64_t seq = f.sequence;
  EXPECT_FALSE(stream->copyNewestFrame(f));
  EXPECT_EQ(f.sequence, seq);
  stream.reset();
  first.close();

  // The second session with the token: no dialog, the same monitor.
  pw::PortalOptions again = o;
  again.restoreToken = *r.restoreToken;
  pw::PortalSession second(bus);
  auto restarted = std::async(std::launch::async, [&] { return second.start(again, 20s); });
  ASSERT_EQ(restarted.wait_for(30s), std::future_status::ready) << "the restored session waits for an answer";
  auto r2 = restarted.get();
  ASSERT_EQ(r2.outcome, pw::PortalStartResult::Outcome::Started) << r2.error;
  EXPECT_FALSE(dialogShows(*input, 1s));
  ASSERT_EQ(r2.streams.size(), 1u);
  EXPECT_EQ(r2.streams[0].width, 1920);
  if (r2.pipewireFd >= 0) ::close(r2.pipewireFd);
}

TEST_F(PortalPipewireTest, TheUserCancellingTheDialogIsReportedAsCancelled) {
  pw::PortalSession s(bus);
  auto started = std::async(std::launch::async, [&] { return s.start({}, 60s); });
  // Cancel is clicked again while the dialog stays: on a loaded machine its first click has been
  // seen to come before the dialog took input.
  ASSERT_TRUE(refuseShareDialog(*input, "", 30s)) << "no dialog, or it stayed";
  ASSERT_EQ(started.wait_for(30s), std::future_status::ready);
  auto r = started.get();
  EXPECT_EQ(r.outcome, pw::PortalStartResult::Outcome::Cancelled) << r.error;
  EXPECT_LT(r.pipewireFd, 0);
}

// A still virtual monitor: after its first picture the compositor sends none until something
// paints, and a stream that starts streaming again gets none either; a new link makes it paint.
// The stream links again by itself when no picture follows its start, as a loaded machine can
// make happen for the first one.
TEST_F(PortalPipewireTest, ANewLinkBringsAPictureOfAStillVirtualMonitor) {
  const auto monitorCount = [&] {
    auto monitors = pw::mutterLogicalMonitors(*bus);
    return monitors ? monitors->size() : size_t(0);
  };
  ASSERT_EQ(monitorCount(), 1u);
  auto session = pw::MutterScreenCastSession::create(bus);
  ASSERT_TRUE(session && session->recordVirtual(pw::kMutterCursorMetadata) && session->start(10s));
  auto stream = pw::PipewireStream::connect({.nodeId = session->stream().nodeId, .width = 1280, .height = 720});
  ASSERT_TRUE(stream);
  ASSERT_TRUE(stream->waitForFrame(0, 20s)) << "the virtual monitor sent no first picture";
  // Nothing paints it now: a picture that still comes would make the rest prove nothing.
  std::this_thread::sleep_for(1500ms);
  const uint64_t still = stream->frameSequence();
  ASSERT_FALSE(stream->waitForFrame(still, 1500ms)) << "the virtual monitor is not still";

  for (int i = 1; i <= 2; ++i) {
    const uint64_t before = stream->frameSequence();
    stream->linkAgain();
    ASSERT_TRUE(stream->waitForFrame(before, 20s)) << "no picture for new link " << i;
    EXPECT_FALSE(stream->failed());
    pw::StreamFrame f;
    ASSERT_TRUE(stream->copyNewestFrame(f));
    EXPECT_EQ(f.width, 1280);
    EXPECT_EQ(f.height, 720);
  }
  EXPECT_TRUE(programLog.contains("a new picture is asked for; linking again"));
  EXPECT_EQ(monitorCount(), 2u) << "a new link keeps the virtual monitor";
  stream.reset();
  session.reset();
  for (int i = 0; i < 200 && monitorCount() != 1; ++i) std::this_thread::sleep_for(50ms);
  EXPECT_EQ(monitorCount(), 1u) << "the virtual monitor outlives its session";
}

}  // namespace
}  // namespace pivra::test::wayland
