#include "stream/SendBufferLevel.h"

#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <cmath>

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
    if (::getsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, &len) == 0) r.size = size;
    return r;
  }
};

}  // namespace

std::shared_ptr<SendBufferProbe> kernelSendBufferProbe() {
  static const auto probe = std::make_shared<KernelSendBufferProbe>();
  return probe;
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
