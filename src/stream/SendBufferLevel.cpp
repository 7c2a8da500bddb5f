#include "stream/SendBufferLevel.h"

#include <linux/sockios.h>
#include <linux/tcp.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <cmath>
#include <cstddef>

namespace pivra::stream {

namespace {

class KernelSendBufferProbe final : public SendBufferProbe {
 public:
  SendBufferReading read(int fd) override {
    SendBufferReading r;
    int held = 0;
    if (::ioctl(fd, SIOCOUTQ, &held) == 0) r.held = held;
    int size = 0;
    socklen_t len = sizeof(size);
    // Linux reports twice the size a program gave (the other half is its own bookkeeping, see
    // socket(7)); the size meant here is the one given, what the buffer is for in bytes of data.
    // Against the doubled figure the ratio would top out near 0.7 (measured with media packets
    // into a peer that stops reading), and level 5 would never come.
    if (::getsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, &len) == 0) r.size = size / 2;
    tcp_info info{};
    len = sizeof(info);
    if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &len) != 0) return r;
    // An older kernel fills less of the structure.
    auto has = [len](size_t offset, size_t bytes) { return len >= offset + bytes; };
    if (has(offsetof(tcp_info, tcpi_min_rtt), sizeof(info.tcpi_min_rtt)) && info.tcpi_min_rtt != ~0U) {
      r.minRttMicroseconds = info.tcpi_min_rtt;  // all ones: no round trip measured yet
    }
    if (has(offsetof(tcp_info, tcpi_snd_wnd), sizeof(info.tcpi_snd_wnd))) r.peerWindow = info.tcpi_snd_wnd;
    return r;
  }
};

}  // namespace

std::shared_ptr<SendBufferProbe> kernelSendBufferProbe() {
  // Never destroyed: socket queue threads may still make sockets and measure while the process
  // exits, after static destructors ran.
  static const auto* probe = new std::shared_ptr<SendBufferProbe>(std::make_shared<KernelSendBufferProbe>());
  return *probe;
}

float sendBufferRatio(int32_t held, int32_t size) {
  return static_cast<float>(held) / static_cast<float>(size);
}

int sendBufferLevel(int32_t held, int32_t size) {
  const double ratio = sendBufferRatio(held, size);
  if (!std::isfinite(ratio)) return 5;
  if (ratio < 0.2) return 1;
  if (ratio < 0.4) return 2;
  if (ratio < 0.6) return 3;
  if (ratio < 0.8) return 4;
  return 5;
}

std::string sendBufferLevelName(int level) {
  return "SOCKETLEVEL" + std::to_string(level);
}

}  // namespace pivra::stream
