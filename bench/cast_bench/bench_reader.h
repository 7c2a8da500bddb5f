#pragma once
// The receiver's stand-in: a process of its own that accepts one TCP connection (on loopback, or
// inside a network namespace of the benchmark's own), reads it (at most N kbit/s per step of a
// rate profile, or as fast as it can), notes when each byte offset arrived, and checks the media
// packet framing of what it read.

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

namespace castbench {

// One step of the reader's rate profile; kbps 0 reads as fast as it can.
struct RateStep {
  double seconds = 0;
  int kbps = 0;
};

struct ReaderOptions {
  // Empty: no limit. The profile's clock starts with Reader::startProfile(); before that the
  // first step's rate holds. After the last step its rate holds.
  std::vector<RateStep> steps;
  // SO_RCVBUF asked for on the listening socket (0: the kernel's default).
  int receiveBuffer = 0;
  // Limited steps: false reads what a token bucket of about 20 ms allows (a link's pace);
  // true reads `readChunk` bytes at a time, each read followed by a pause as long as those bytes
  // take at the step's rate (a receiver that takes its data in blocks at its own pace).
  bool paced = false;
  int readChunk = 16 * 1024;
  // Non-empty: the reader listens inside this network namespace (/var/run/netns/NAME).
  std::string netns;
  std::string address = "127.0.0.1";
};

struct ReadMark {
  uint64_t offset;  // bytes read so far, after this read
  int64_t at;       // CLOCK_MONOTONIC ns
};

// What the reader found in the stream.
struct FramingReport {
  uint64_t bytes = 0;
  uint64_t pictures = 0;       // kind 2 packets
  uint64_t sounds = 0;         // kind 1 packets
  uint64_t keyPictures = 0;    // kind 2 packets holding an IDR slice
  uint64_t setsBeforeFirstKey = 0;  // SPS and PPS packets before the first IDR slice
  uint64_t badHeaders = 0;     // a header with a wrong marker, kind or start code
  uint64_t trailingBytes = 0;  // bytes of a packet cut off by the end of the stream
  bool ok() const { return badHeaders == 0 && trailingBytes == 0 && pictures > 0; }
};

struct ReaderResult {
  std::vector<ReadMark> marks;
  // When bytes reached the reader's socket (read, or waiting in its receive buffer).
  std::vector<ReadMark> arrivals;
  FramingReport framing;
};

class Reader {
 public:
  Reader() = default;
  ~Reader();
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;

  // Forks the reader; false when it could not be started.
  bool start(const ReaderOptions& options);
  uint16_t port() const { return port_; }
  const std::string& address() const { return address_; }
  // The profile's time 0: now.
  void startProfile();
  // From now on the reader reads as fast as it can (the writer is done).
  void readAtFullSpeed();
  // After the writer closed its end: the reader's notes. Waits for the reader to end.
  ReaderResult finish();

 private:
  pid_t pid_ = -1;
  uint16_t port_ = 0;
  std::string address_;
  int resultFd_ = -1;
  std::atomic<int64_t>* shared_ = nullptr;  // the profile's start (0: not started), shared with the child
};

// The time (ns) at which offset `offset` had been read; 0 when it never was. `from` is a hint
// that only moves forward (pass the same variable for increasing offsets).
int64_t timeOfOffset(const std::vector<ReadMark>& marks, uint64_t offset, size_t& from);

}  // namespace castbench
