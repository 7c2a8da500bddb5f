// The reverse window against the scripted receiver over loopback: the receiver sends real
// H.264 on the live channel, the window shows it, and clicks come back on the control channel
// after its greeting. The two channels are driven here with the stream socket, greeted and read
// as the live and control channel managers do.
#include <gtest/gtest.h>

#include <QApplication>
#include <QImage>
#include <QMouseEvent>
#include <QTest>

#include <atomic>
#include <mutex>

#include "Screen/vc/reverse/ReverseSessionPort.h"
#include "Screen/vc/reverse/ui/ReverseScreenViewController.h"
#include "media/video/VideoPlayer.h"
#include "media/video/h264_fixture.h"
#include "stream/TarvexSocket.h"
#include "support/receiver/ReceiverPeer.h"
#include "support/test_main_loop.h"

namespace pivra::reverse {
namespace {

using test::Bytes;
using test::receiver::Channel;
using test::receiver::ConnectionContext;
using test::receiver::ReceiverPeer;

Bytes greetingFor(int32_t ssrc) {
  const uint32_t v = static_cast<uint32_t>(ssrc);
  return {static_cast<uint8_t>(v >> 24), static_cast<uint8_t>(v >> 16), static_cast<uint8_t>(v >> 8),
          static_cast<uint8_t>(v)};
}

// One side channel: connect, greet with the SSRC, then read for good and hand on every chunk.
class SideChannel : public stream::TarvexSocketDelegate, public std::enable_shared_from_this<SideChannel> {
 public:
  SideChannel(Bytes greeting, std::function<void(const Bytes&)> onChunk)
      : greeting_(std::move(greeting)), onChunk_(std::move(onChunk)) {}

  bool start(const std::string& host, uint16_t port) {
    socket_ = stream::TarvexSocket::initWithDelegateDelegateQueue(weak_from_this(), dispatch::globalQueue());
    return socket_->connectToHostOnPortWithTimeoutError(host, port, 5);
  }
  void write(Bytes data) { socket_->writeDataWithTimeoutTagInfo(std::move(data), -1, 2); }
  void stop() {
    if (socket_) socket_->disconnect();
  }
  bool connected() const { return connected_.load(); }

  void socketDidConnectToHostPort(const stream::TarvexSocketPtr& sock, const std::string&, uint16_t) override {
    sock->writeDataWithTimeoutTagInfo(greeting_, -1, 0);
    sock->readDataWithTimeoutTag(-1, 1);
    connected_ = true;
  }
  void socketDidReadDataWithTag(const stream::TarvexSocketPtr& sock, const stream::Data& data, int64_t) override {
    if (onChunk_) onChunk_(data);
    sock->readDataWithTimeoutTag(-1, 1);
  }

 private:
  Bytes greeting_;
  std::function<void(const Bytes&)> onChunk_;
  stream::TarvexSocketPtr socket_;
  std::atomic<bool> connected_{false};
};

// The session manager's part for the reverse screen, over the two real channels.
class LoopbackSessionPort : public ReverseSessionPort {
 public:
  explicit LoopbackSessionPort(NetServiceInfo& info) : info_(info) {}
  void connect(const std::string& host, uint16_t livePort, uint16_t controlPort) {
    const Bytes greeting = greetingFor(info_.ssrcIntValue());
    control_ = std::make_shared<SideChannel>(greeting, nullptr);
    live_ = std::make_shared<SideChannel>(greeting, [this](const Bytes& chunk) {
      std::function<void(const Bytes&)> block;
      {
        std::lock_guard lock(m_);
        block = reverseData_;
      }
      if (block) block(chunk);
    });
    ASSERT_TRUE(control_->start(host, controlPort));
    ASSERT_TRUE(live_->start(host, livePort));
  }
  void stop() {
    if (live_) live_->stop();
    if (control_) control_->stop();
  }

  void sendControlMessage(const Bytes& message) override {
    if (info_.severControltype() == 4) return;
    control_->write(message);
  }
  void onGetBeginReverse(std::function<void(const Bytes&)> block) override {
    std::lock_guard lock(m_);
    reverseData_ = std::move(block);
  }
  void severChangeEndAction(std::function<void()>) override {}
  void sendEndAction() override { ++endActions; }

  std::atomic<int> endActions{0};

 private:
  NetServiceInfo& info_;
  std::mutex m_;
  std::function<void(const Bytes&)> reverseData_;
  std::shared_ptr<SideChannel> live_;
  std::shared_ptr<SideChannel> control_;
};

// The receiver's live channel: after the 4-byte greeting, the framed stream, the key packet cut
// into three writes.
class LiveStreamHandler : public test::receiver::ChannelHandler {
 public:
  explicit LiveStreamHandler(std::vector<Bytes> packets) : packets_(std::move(packets)) {}
  void onData(ConnectionContext& ctx, const Bytes&) override {
    if (sent_ || ctx.received().size() < 4) return;
    sent_ = true;
    const Bytes& key = packets_[0];
    const size_t a = 10, b = key.size() / 2;
    ctx.send(Bytes(key.begin(), key.begin() + a));
    ctx.send(Bytes(key.begin() + a, key.begin() + b));
    ctx.send(Bytes(key.begin() + b, key.end()));
    for (size_t i = 1; i < packets_.size(); ++i) ctx.send(packets_[i]);
  }

 private:
  std::vector<Bytes> packets_;
  bool sent_ = false;
};

TEST(ReverseNetTest, ReceiversPictureIsShownAndClicksGoBackAfterTheGreeting) {
  NetServiceInfo info;
  info.setSsrc(std::string("1122334455"));
  info.setDisCastWidth(1920);
  info.setDisCastHeight(1080);
  info.setSeverControltype(1);

  const int count = 8;
  auto stream = test::encodeTestStream(640, 360, count);
  ASSERT_EQ(stream.accessUnits.size(), static_cast<size_t>(count));
  std::vector<Bytes> packets;
  for (const auto& au : stream.accessUnits) packets.push_back(test::framePacket(au));

  test::receiver::ReceiverOptions options;
  options.sessionPort = 0;
  options.rtcpPort = 0;
  options.controlPort = 0;
  options.mediaPort = 0;
  ReceiverPeer peer(options);
  peer.setChannelHandler(Channel::Media, std::make_shared<LiveStreamHandler>(packets));

  auto port = std::make_shared<LoopbackSessionPort>(info);
  auto controller = std::make_unique<ReverseScreenWindowController>(info, port);
  controller->showAsKeptWindow();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(controller->window()));
  auto* view = controller->contentViewController();

  port->connect(peer.address(), peer.port(Channel::Media), peer.port(Channel::Control));
  // The last picture shown means every packet was reassembled and decoded in order.
  const auto& layer = VideoPlayer::sharedManager().displayLayer();
  auto lastShown = [&] {
    auto p = layer->currentPicture();
    return p && test::meanDifferenceToSource(p->pixels.data(), p->stride, p->width, p->height, count - 1, 640, 360,
                                             true) < 6.0;
  };
  ASSERT_TRUE(test::runUntil(lastShown, std::chrono::seconds(10)));
  test::drainMainQueue();
  EXPECT_EQ(peer.bytes(Channel::Media), greetingFor(info.ssrcIntValue()));

  QImage shot = controller->window()->grab().toImage().convertToFormat(QImage::Format_ARGB32);
  shot.save(QStringLiteral("reverse_window_net.png"));
  QImage picture = shot.copy(0, 75, 800, 450);
  EXPECT_LT(test::meanDifferenceToSource(picture.constBits(), picture.bytesPerLine(), 800, 450, count - 1, 640, 360), 8.0);
  EXPECT_LT(test::meanDifferenceToSource(picture.constBits(), picture.bytesPerLine(), 800, 450, count - 1, 640, 360,
                                         true), 8.0);
  EXPECT_GT(test::meanDifferenceToSource(picture.constBits(), picture.bytesPerLine(), 800, 450, count - 2, 640, 360,
                                         true), 8.0);

  // A left click in the picture's middle: press and release at receiver pixel (960, 540).
  QTest::mouseClick(view, Qt::LeftButton, {}, QPoint(400, 300));
  const Bytes greeting = greetingFor(info.ssrcIntValue());
  Bytes expected = greeting;
  for (Bytes m : {Bytes{0x01, 0x00, 0x00, 0x00, 0x03, 0xC0, 0x02, 0x1C}, Bytes{0x01, 0x00, 0x01, 0x00, 0x03, 0xC0, 0x02, 0x1C}})
    expected.insert(expected.end(), m.begin(), m.end());
  EXPECT_TRUE(peer.waitForBytes(Channel::Control, expected.size()));
  EXPECT_EQ(peer.bytes(Channel::Control), expected);

  controller->window()->close();
  EXPECT_EQ(port->endActions.load(), 1);
  port->stop();
  controller.reset();
  test::drainMainQueue();
}

}  // namespace
}  // namespace pivra::reverse
