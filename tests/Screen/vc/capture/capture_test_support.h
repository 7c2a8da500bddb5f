#pragma once
// Fixtures of the capture tests: a sink that records packets, fixed displays, a splitter for a
// recorded media stream, and a blocking loopback TCP sink standing in for the media channel.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "Screen/vc/capture/MediaPacket.h"
#include "Screen/vc/core/ScreenCastEncoderConfig.h"
#include "platform/codec/h264_decoder.h"

namespace pivra::test {

class RecordingSink : public MediaPacketSink {
 public:
  void sendPacket(std::vector<uint8_t> packet) override {
    if (!connected) return;  // as the media channel drops packets while it is down
    std::lock_guard lock(m_);
    packets_.push_back(std::move(packet));
  }
  bool isConnected() const override { return connected; }
  std::atomic<bool> connected{true};
  std::vector<Bytes> packets() const {
    std::lock_guard lock(m_);
    return packets_;
  }
  size_t size() const {
    std::lock_guard lock(m_);
    return packets_.size();
  }
  void clear() {
    std::lock_guard lock(m_);
    packets_.clear();
  }

 private:
  mutable std::mutex m_;
  std::vector<Bytes> packets_;
};

class FixedDisplays : public CastDisplayProvider {
 public:
  VideoRect main{0, 0, 1920, 1080};
  std::map<uint32_t, VideoRect> bounds{{1, {0, 0, 1920, 1080}}};
  std::map<int64_t, VideoSize> windows;

  VideoRect mainScreenFrame() const override { return main; }
  VideoRect displayBounds(uint32_t id) const override {
    auto it = bounds.find(id);
    return it == bounds.end() ? VideoRect{} : it->second;
  }
  std::optional<VideoSize> windowImageSize(int64_t id) const override {
    auto it = windows.find(id);
    if (it == windows.end()) return std::nullopt;
    return it->second;
  }
};

struct ParsedPacket {
  MediaPacketHeader header;
  Bytes payload;  // after the header (and after the start code for pictures)
  bool startCodeOk = true;
};

// Splits a recorded media stream into its packets; stops at a packet cut short.
inline std::vector<ParsedPacket> splitMediaStream(const Bytes& stream) {
  std::vector<ParsedPacket> out;
  size_t at = 0;
  while (stream.size() - at >= kMediaPacketHeaderSize) {
    auto h = parseMediaPacketHeader(std::span<const uint8_t>(stream).subspan(at));
    if (!h || stream.size() - at - kMediaPacketHeaderSize < h->length) break;
    ParsedPacket p;
    p.header = *h;
    const uint8_t* body = stream.data() + at + kMediaPacketHeaderSize;
    size_t len = h->length;
    if (h->kind == MediaPacketKindPicture) {
      p.startCodeOk = len >= 4 && body[0] == 0 && body[1] == 0 && body[2] == 0 && body[3] == 1;
      body += 4;
      len = len >= 4 ? len - 4 : 0;
    }
    p.payload.assign(body, body + len);
    out.push_back(std::move(p));
    at += kMediaPacketHeaderSize + h->length;
  }
  return out;
}

// The receiver's side of a recorded media stream: NAL units gathered into access units (a
// picture may come in several slices; the next begins with an SEI, a parameter set, a
// delimiter or a slice whose first macroblock is 0), each decoded; `picture` gets each picture
// in order.
inline void decodeMediaPictures(const Bytes& stream, const std::function<void(const codec::I420BufferPtr&)>& picture) {
  auto decoder = codec::openH264Decoder({});
  if (!decoder.decoder) return;
  Bytes unit;
  bool hasSlice = false;
  auto flush = [&] {
    if (hasSlice) {
      auto r = decoder.decoder->decode(unit);
      if (r.status == codec::H264DecodeStatus::Picture && r.picture) picture(r.picture);
    }
    unit.clear();
    hasSlice = false;
  };
  for (const auto& p : splitMediaStream(stream)) {
    if (p.header.kind != MediaPacketKindPicture || !p.startCodeOk || p.payload.empty()) continue;
    const int type = p.payload[0] & 0x1F;
    const bool slice = type == 1 || type == 5;
    const bool firstSlice = slice && p.payload.size() > 1 && (p.payload[1] & 0x80);
    if (hasSlice && (firstSlice || type == 6 || type == 7 || type == 8 || type == 9)) flush();
    unit.insert(unit.end(), std::begin(kMediaStartCode), std::end(kMediaStartCode));
    unit.insert(unit.end(), p.payload.begin(), p.payload.end());
    hasSlice = hasSlice || slice;
  }
  flush();
}

inline std::vector<ParsedPacket> parsePackets(const std::vector<Bytes>& packets) {
  Bytes all;
  for (const auto& p : packets) all.insert(all.end(), p.begin(), p.end());
  return splitMediaStream(all);
}

// The media channel's stand-in: one blocking TCP connection; whole packets, one writer at a time.
class TcpMediaSink : public MediaPacketSink {
 public:
  TcpMediaSink(const std::string& address, uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    ::inet_pton(AF_INET, address.c_str(), &a.sin_addr);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      ::close(fd_);
      fd_ = -1;
    } else {
      int one = 1;
      ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    }
  }
  ~TcpMediaSink() override { close(); }
  bool connected() const { return fd_ >= 0; }
  void close() {
    std::lock_guard lock(m_);
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  uint64_t bytesSent() const {
    std::lock_guard lock(m_);
    return sent_;
  }
  void sendPacket(std::vector<uint8_t> packet) override {
    std::lock_guard lock(m_);
    size_t off = 0;
    while (fd_ >= 0 && off < packet.size()) {
      ssize_t n = ::send(fd_, packet.data() + off, packet.size() - off, MSG_NOSIGNAL);
      if (n <= 0) {
        ::close(fd_);
        fd_ = -1;
        return;
      }
      off += static_cast<size_t>(n);
    }
    sent_ += off;
  }

 private:
  mutable std::mutex m_;
  int fd_ = -1;
  uint64_t sent_ = 0;
};

}  // namespace pivra::test
