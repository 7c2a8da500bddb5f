// The receiver of the soak, a process of its own: the scripted receiver on a loopback address,
// the RTCP echo, and a media reader that cuts the stream into packets, counts framing errors
// and decodes the pictures. It drops the session channel every --drop-every seconds and the
// media channel once at --media-drop-at, never in the last 30 s of --seconds. On its first line it prints "address <a>"; on SIGTERM
// (or SIGINT) one JSON line of what it saw, then it exits.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include "Screen/vc/capture/MediaPacket.h"
#include "platform/codec/h264_decoder.h"
#include "platform/log/log.h"
#include "support/receiver/ReceiverPeer.h"
#include "support/receiver/ext/FramedChannelHandler.h"

using namespace pivra;
using namespace pivra::test::receiver;

namespace {

volatile std::sig_atomic_t stopRequested = 0;
void onSignal(int) { stopRequested = 1; }

// Media packets as a receiver reads them, per connection; a new connection starts a new decoder
// (a receiver forgets the stream it had).
class MediaReader : public ChannelHandler {
 public:
  void onConnect(ConnectionContext& ctx) override {
    std::lock_guard g(m_);
    auto& c = connections_[ctx.id()];
    c.decoder = codec::openH264Decoder({}).decoder;
  }
  void onData(ConnectionContext& ctx, const Bytes& chunk) override {
    std::lock_guard g(m_);
    auto& c = connections_[ctx.id()];
    c.buffer.insert(c.buffer.end(), chunk.begin(), chunk.end());
    size_t at = 0;
    while (c.buffer.size() - at >= kMediaPacketHeaderSize) {
      const auto h = parseMediaPacketHeader({c.buffer.data() + at, kMediaPacketHeaderSize});
      if (!h || h->marker != 1 || (h->kind != MediaPacketKindSound && h->kind != MediaPacketKindPicture) ||
          h->length > (8u << 20) || (h->kind == MediaPacketKindPicture && h->length < 5)) {
        ++framingErrors_;
        // Nothing after a broken header can be trusted on this connection.
        c.buffer.clear();
        return;
      }
      if (c.buffer.size() - at < kMediaPacketHeaderSize + h->length) break;
      const uint8_t* p = c.buffer.data() + at + kMediaPacketHeaderSize;
      if (h->kind == MediaPacketKindSound) {
        ++soundPackets_;
      } else if (std::memcmp(p, kMediaStartCode, 4) != 0) {
        ++framingErrors_;
      } else {
        picture(c, p, h->length);
      }
      at += kMediaPacketHeaderSize + h->length;
    }
    c.buffer.erase(c.buffer.begin(), c.buffer.begin() + static_cast<std::ptrdiff_t>(at));
  }
  void onClose(ConnectionContext& ctx) override {
    std::lock_guard g(m_);
    connections_.erase(ctx.id());
  }

  std::string json() const {
    std::lock_guard g(m_);
    char buf[256];
    std::snprintf(buf, sizeof(buf),
                  "\"framing_errors\":%llu,\"pictures_received\":%llu,\"pictures_decoded\":%llu,\"sound_packets\":%llu",
                  (unsigned long long)framingErrors_, (unsigned long long)picturesReceived_,
                  (unsigned long long)picturesDecoded_, (unsigned long long)soundPackets_);
    return buf;
  }

 private:
  struct PerConnection {
    Bytes buffer;
    Bytes unit;  // the picture being gathered, parameter sets in front
    bool hasSlice = false;
    std::unique_ptr<codec::H264Decoder> decoder;
  };

  // A picture may come in several slices: a slice whose first_mb_in_slice is 0 (its first bit
  // after the NAL header set) begins the next one, and the one gathered so far is decoded.
  void picture(PerConnection& c, const uint8_t* p, size_t length) {
    const int type = p[4] & 0x1F;
    const bool slice = type == 1 || type == 5;
    const bool begins = slice ? length > 5 && (p[5] & 0x80) : type == 7 || type == 9;
    if (begins && c.hasSlice) decode(c);
    c.unit.insert(c.unit.end(), p, p + length);
    if (slice) {
      if (!c.hasSlice) ++picturesReceived_;
      c.hasSlice = true;
    }
  }
  void decode(PerConnection& c) {
    if (c.decoder) {
      const auto r = c.decoder->decode(c.unit);
      if (r.status == codec::H264DecodeStatus::Picture && r.picture) ++picturesDecoded_;
    }
    c.unit.clear();
    c.hasSlice = false;
  }

  mutable std::mutex m_;
  std::map<int, PerConnection> connections_;
  uint64_t framingErrors_ = 0, picturesReceived_ = 0, picturesDecoded_ = 0, soundPackets_ = 0;
};

}  // namespace

int main(int argc, char** argv) {
  int dropEvery = 120, mediaDropAt = 150, seconds = 600;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string a = argv[i];
    if (a == "--drop-every") dropEvery = std::atoi(argv[i + 1]);
    else if (a == "--media-drop-at") mediaDropAt = std::atoi(argv[i + 1]);
    else if (a == "--seconds") seconds = std::atoi(argv[i + 1]);
  }
  std::signal(SIGPIPE, SIG_IGN);
  std::signal(SIGTERM, onSignal);
  std::signal(SIGINT, onSignal);
  log::logger()->set_level(spdlog::level::warn);

  ReceiverOptions options;
  options.keep = {true, true, true, false};  // the media stream is read, not kept
  ReceiverPeer peer(options);
  auto media = std::make_shared<MediaReader>();
  peer.setChannelHandler(Channel::Rtcp, FramedChannelHandler::rtcp(/*echo=*/true));
  peer.setChannelHandler(Channel::Control, FramedChannelHandler::control());
  peer.setChannelHandler(Channel::Media, media);
  std::printf("address %s\n", peer.address().c_str());
  std::fflush(stdout);

  // The clock starts with the first media connection: the cast is up.
  peer.waitUntil([&] { return peer.connectionCount(Channel::Media) > 0 || stopRequested; }, std::chrono::hours(1));
  const auto start = std::chrono::steady_clock::now();
  int sessionDrops = 0, mediaDrops = 0;
  while (!stopRequested) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const auto s = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start).count();
    // No drop in the last half minute: the replay it starts must have time to finish.
    if (dropEvery > 0 && s >= dropEvery * (sessionDrops + 1) && s + 30 < seconds) {
      peer.drop(Channel::Session);
      ++sessionDrops;
      std::fprintf(stderr, "soak_receiver: %llds: session channel dropped (%d)\n", (long long)s, sessionDrops);
    }
    if (mediaDropAt > 0 && mediaDrops == 0 && s >= mediaDropAt) {
      peer.drop(Channel::Media);
      ++mediaDrops;
      std::fprintf(stderr, "soak_receiver: %llds: media channel dropped\n", (long long)s);
    }
  }

  // A replayed cast: a session connection after the first that carries OPTIONS, ANNOUNCE,
  // SETUP and PLAY in that order.
  int replays = 0;
  const int sessions = peer.connectionCount(Channel::Session);
  for (int c = 2; c <= sessions; ++c) {
    size_t want = 0;
    static const char* kReplay[] = {"OPTIONS", "ANNOUNCE", "SETUP", "PLAY"};
    for (const auto& m : peer.methodsOn(c))
      if (want < 4 && m == kReplay[want]) ++want;
    if (want == 4) ++replays;
  }
  std::printf("{\"session_drops\":%d,\"media_drops\":%d,\"session_connections\":%d,\"replays\":%d,"
              "\"media_connections\":%d,%s}\n",
              sessionDrops, mediaDrops, sessions, replays, peer.connectionCount(Channel::Media), media->json().c_str());
  std::fflush(stdout);
  return 0;
}
