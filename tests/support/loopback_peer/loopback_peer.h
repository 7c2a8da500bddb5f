#pragma once
// The far end of a TCP connection on loopback, for socket tests: a listener that accepts, a
// port that refuses, a listener that never completes a connect (full backlog), and accepted
// connections that read, don't read, read slowly, half-close or reset.
//
// Everything here is blocking with a bounded wait and meant for the test thread (or a
// BackgroundReader's own thread). Only 127.0.0.0/8 addresses are used.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace pivra::test {

using Bytes = std::vector<uint8_t>;
using std::chrono::milliseconds;

// One accepted connection. Closes its descriptor when destroyed.
class PeerConnection {
 public:
  explicit PeerConnection(int fd);
  ~PeerConnection();
  PeerConnection(const PeerConnection&) = delete;
  PeerConnection& operator=(const PeerConnection&) = delete;

  int fd() const { return fd_; }
  // Writes all bytes (waiting for buffer space up to `timeout`).
  bool sendAll(const Bytes& bytes, milliseconds timeout = milliseconds(20000));
  bool sendAll(std::string_view text, milliseconds timeout = milliseconds(20000));
  // Reads until `n` bytes came, the stream ended or `timeout` passed; returns what came.
  Bytes readExactly(size_t n, milliseconds timeout = milliseconds(20000));
  // Reads until nothing arrived for `idle` (or the stream ended).
  Bytes readAvailable(milliseconds idle = milliseconds(100));
  // Reads (and discards or keeps) until the other side ends its stream; false at time-out.
  bool waitForEof(milliseconds timeout = milliseconds(20000), Bytes* into = nullptr);
  // The receive buffer size the kernel reports for this connection.
  int receiveBufferSize() const;

  // Ends our sending direction (FIN); we still read.
  void halfClose();
  // Closes with SO_LINGER 0: the other side gets a reset, not an end of stream.
  void reset();
  // Plain close (FIN).
  void close();

 private:
  int fd_ = -1;
};

struct ListenerOptions {
  std::string address;     // empty: a loopback address of this test process's own
  uint16_t port = 0;       // 0: any free port
  int backlog = 16;
  int receiveBuffer = 0;   // SO_RCVBUF for accepted connections (set before listen); 0: default
};

class LoopbackListener {
 public:
  explicit LoopbackListener(ListenerOptions options = {});
  ~LoopbackListener();
  LoopbackListener(const LoopbackListener&) = delete;
  LoopbackListener& operator=(const LoopbackListener&) = delete;

  const std::string& address() const { return address_; }
  uint16_t port() const { return port_; }
  // The next connection, or null when none came within `timeout`.
  std::unique_ptr<PeerConnection> accept(milliseconds timeout = milliseconds(20000));
  // Stops listening; later connects are refused.
  void close();

 private:
  int fd_ = -1;
  std::string address_;
  uint16_t port_ = 0;
};

// A listener with a full backlog: the kernel drops further SYNs, so a connect to it neither
// succeeds nor fails until the connecting side gives up.
class HangingListener {
 public:
  explicit HangingListener(std::string address = {});
  ~HangingListener();
  HangingListener(const HangingListener&) = delete;
  HangingListener& operator=(const HangingListener&) = delete;

  const std::string& address() const { return address_; }
  uint16_t port() const { return port_; }

 private:
  int fd_ = -1;
  std::vector<int> fillers_;
  std::string address_;
  uint16_t port_ = 0;
};

// A port with nothing listening: connects are refused. The port stays bound (without listen)
// for the object's life, so nobody else takes it meanwhile.
class RefusingPort {
 public:
  explicit RefusingPort(std::string address = {});
  ~RefusingPort();
  RefusingPort(const RefusingPort&) = delete;
  RefusingPort& operator=(const RefusingPort&) = delete;

  const std::string& address() const { return address_; }
  uint16_t port() const { return port_; }

 private:
  int fd_ = -1;
  std::string address_;
  uint16_t port_ = 0;
};

// Reads a connection on a thread of its own, `chunk` bytes at a time with `pause` between
// reads (0: as fast as data comes), keeping every byte, until the stream ends or stop().
class BackgroundReader {
 public:
  BackgroundReader(PeerConnection& connection, size_t chunk, std::chrono::microseconds pause);
  ~BackgroundReader();  // stop()
  BackgroundReader(const BackgroundReader&) = delete;
  BackgroundReader& operator=(const BackgroundReader&) = delete;

  void stop();
  size_t count() const;
  Bytes bytes() const;
  bool sawEof() const;
  // Waits until at least `n` bytes came (or the stream ended); true when they did.
  bool waitForCount(size_t n, milliseconds timeout = milliseconds(20000)) const;

 private:
  void run(size_t chunk, std::chrono::microseconds pause);

  int fd_;
  mutable std::mutex m_;
  mutable std::condition_variable cv_;
  Bytes bytes_;
  bool eof_ = false;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// Deterministic test data: byte i is a function of i and the seed.
Bytes patternBytes(size_t n, uint32_t seed = 1);

}  // namespace pivra::test
