#pragma once
// How full a socket's send buffer is, as the five levels "SOCKETLEVEL1".."SOCKETLEVEL5" that the
// encoder and the capture pacing follow.

#include <cstdint>
#include <memory>
#include <string>

namespace pivra::stream {

// Bytes held in the send buffer (SIOCOUTQ) and the buffer's size (SO_SNDBUF, which Linux
// reports doubled, halved back); from TCP_INFO the connection's lowest round trip and the
// receive window the peer advertised last. A failed reading leaves 0.
struct SendBufferReading {
  int32_t held = 0;
  int32_t size = 0;
  uint32_t minRttMicroseconds = 0;
  uint32_t peerWindow = 0;
};

// Reads the two values of a connected descriptor. Tests inject their own.
class SendBufferProbe {
 public:
  virtual ~SendBufferProbe() = default;
  virtual SendBufferReading read(int fd) = 0;
};

// The probe that asks the kernel; it lasts until the process ends (threads may still measure
// while it exits).
std::shared_ptr<SendBufferProbe> kernelSendBufferProbe();

// held / size in single precision (a size of 0 gives a value that is not finite).
float sendBufferRatio(int32_t held, int32_t size);
// 1 below 0.2, 2 below 0.4, 3 below 0.6, 4 below 0.8, else 5 (also for a ratio that is not finite).
int sendBufferLevel(int32_t held, int32_t size);
// "SOCKETLEVEL" followed by the level's digit.
std::string sendBufferLevelName(int level);

}  // namespace pivra::stream
