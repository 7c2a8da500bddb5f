/*
 * Forks a child that reads one TCP connection at a set pace, and brings its timings back to the
 * parent. start() waits until the child has reported its port. While the child reads, the two
 * share only a pair of atomics, the profile's start and the full-speed flag. Each read adds a mark
 * and passes through FramingCheck. When the stream ends, the child writes its notes into a pipe
 * and finish() takes them out in the same order, so the writer must close its connection first or
 * finish() keeps waiting.
 */
#include "bench_reader.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "bench_processes.h"

namespace castbench {

namespace {

// Shared with the child: [0] the profile's start (ns, 0 before), [1] non-zero once the writer
// is done and the rest should be read at full speed.
constexpr int kSharedWords = 2;

// Media packet framing as the receiver reads it (see Screen/vc/capture/MediaPacket.h).
class FramingCheck {
 public:
  // Takes the stream in pieces of any size: the header bytes so far and the payload still to skip
  // are kept between calls, so a header may be split over two reads. `bytes` keeps counting after
  // the framing is lost.
  void feed(const uint8_t* p, size_t n) {
    report_.bytes += n;
    while (n > 0 && !lost_) {
      if (remaining_ > 0) {
        const size_t k = static_cast<size_t>(std::min<uint64_t>(n, remaining_));
        p += k;
        n -= k;
        remaining_ -= k;
        continue;
      }
      header_[have_++] = *p++;
      --n;
      if (have_ == 16) {
        // Big-endian: bytes 00 00 01 2C make 300.
        length_ = (uint32_t{header_[12]} << 24) | (uint32_t{header_[13]} << 16) | (uint32_t{header_[14]} << 8) | header_[15];
        const uint8_t kind = header_[1];
        // A length above 64 MiB counts as broken. Kind 2 needs at least 5, since its length
        // includes the start code and the first NAL byte, which are read as part of the header
        // here.
        if (header_[0] != 1 || (kind != 1 && kind != 2) || length_ == 0 || length_ > (64u << 20) ||
            (kind == 2 && length_ < 5)) {
          bad();
          continue;
        }
        // Kind 2 is not finished at 16 bytes; it goes on collecting up to 21.
        if (kind == 1) {
          ++report_.sounds;
          remaining_ = length_;
          have_ = 0;
        }
      } else if (have_ == 21) {
        if (header_[16] != 0 || header_[17] != 0 || header_[18] != 0 || header_[19] != 1) {
          bad();
          continue;
        }
        ++report_.pictures;
        // The low five bits are the NAL type: 0x65 gives 5, an IDR slice, and 0x67 gives 7, an
        // SPS. Type 8 is a PPS.
        const uint8_t type = header_[20] & 0x1F;
        if (type == 5) {
          ++report_.keyPictures;
        } else if ((type == 7 || type == 8) && report_.keyPictures == 0) {
          ++report_.setsBeforeFirstKey;
        }
        // Five payload bytes are already in the header buffer, so a length of 300 leaves 295 to
        // skip.
        remaining_ = length_ - 5;
        have_ = 0;
      }
    }
  }
  FramingReport finish() {
    // At most one of the two is non-zero: a stream cut 18 bytes into a header reports 18, one cut
    // in a payload reports what is still due.
    if (!lost_) report_.trailingBytes = have_ + remaining_;
    return report_;
  }

 private:
  // Nothing after a broken header can be trusted: the rest is not parsed.
  void bad() {
    ++report_.badHeaders;
    lost_ = true;
  }

  FramingReport report_;
  uint8_t header_[21] = {};
  size_t have_ = 0;
  uint64_t remaining_ = 0;
  uint32_t length_ = 0;
  bool lost_ = false;
};

// Walks the steps by subtracting their lengths. With 5 s at 8000 and then 10 s at 2000, second 7
// fails the first test, becomes 2 and gets 2000. A result of 0 means no limit.
int kbpsAt(const ReaderOptions& o, const std::atomic<int64_t>* shared, int64_t now) {
  if (o.steps.empty() || shared[1].load() != 0) return 0;
  const int64_t start = shared[0].load();
  if (start == 0) return o.steps.front().kbps;
  double t = (now - start) / 1e9;
  for (const auto& s : o.steps) {
    if (t < s.seconds) return s.kbps;
    t -= s.seconds;
  }
  return o.steps.back().kbps;
}

[[noreturn]] void runChild(const ReaderOptions& o, std::atomic<int64_t>* shared, int portFd, int resultFd) {
  if (!o.netns.empty()) {
    // A forked child has one thread, so the whole reader moves into the namespace.
    const std::string path = "/var/run/netns/" + o.netns;
    const int ns = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (ns < 0 || setns(ns, CLONE_NEWNET) != 0) _exit(1);
    close(ns);
  }
  int l = socket(AF_INET, SOCK_STREAM, 0);
  // Set before listen, so the accepted socket has it from its handshake on.
  if (o.receiveBuffer > 0) setsockopt(l, SOL_SOCKET, SO_RCVBUF, &o.receiveBuffer, sizeof o.receiveBuffer);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  if (inet_pton(AF_INET, o.address.c_str(), &a.sin_addr) != 1) _exit(1);
  if (bind(l, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) _exit(1);
  listen(l, 1);
  socklen_t len = sizeof a;
  // The port was left at 0 for the kernel to choose; this asks which one it took. It is reported
  // only after listen(), so a connection made on that news is not refused.
  getsockname(l, reinterpret_cast<sockaddr*>(&a), &len);
  uint16_t port = ntohs(a.sin_port);
  if (write(portFd, &port, sizeof port) != sizeof port) _exit(1);
  int c = accept(l, nullptr, nullptr);
  close(l);
  std::vector<ReadMark> marks;
  // Room for about a million marks, so the vector does not reallocate in the middle of timed
  // reads.
  marks.reserve(1 << 20);
  std::vector<uint8_t> buf(1 << 18);
  const size_t chunk = std::clamp<size_t>(static_cast<size_t>(std::max(o.readChunk, 1)), 1, buf.size());
  FramingCheck framing;
  uint64_t total = 0;
  double tokens = 0;
  int64_t last = monotonicNs();
  int64_t nextRead = 0;  // paced: when the next block may be read
  // What had reached the socket by now: read, or waiting in the receive buffer.
  std::vector<ReadMark> arrivals;
  arrivals.reserve(1 << 20);
  auto noteArrivals = [&] {
    int waiting = 0;
    if (ioctl(c, FIONREAD, &waiting) != 0) return;
    const uint64_t reached = total + static_cast<uint64_t>(std::max(waiting, 0));
    // Added only when the offset grows, which keeps the list in the increasing order
    // timeOfOffset() needs.
    if (arrivals.empty() || reached > arrivals.back().offset) arrivals.push_back({reached, monotonicNs()});
  };
  for (;;) {
    const int64_t now = monotonicNs();
    const int kbps = kbpsAt(o, shared, now);
    const double rate = kbps * 125.0;  // bytes per second
    size_t want = buf.size();
    if (kbps > 0 && o.paced) {
      if (now < nextRead) {
        // Short naps, so the arrivals are noted while the receiver takes its pause.
        usleep(static_cast<useconds_t>(std::min<int64_t>(nextRead - now, 2'000'000) / 1000));
        noteArrivals();
        continue;
      }
      want = chunk;
    } else if (kbps > 0) {
      // A token bucket of about 20 ms: a link does not save up what it did not carry.
      tokens = std::min(tokens + (now - last) * rate / 1e9, std::max(rate * 0.02, 2048.0));
      last = now;
      if (tokens < 1) {
        // The time until one whole byte is allowed, kept between 0.2 and 5 ms to avoid both
        // spinning and oversleeping a change of rate.
        const double waitS = std::clamp((1 - tokens) / rate, 0.0002, 0.005);
        usleep(static_cast<useconds_t>(waitS * 1e6));
        noteArrivals();
        continue;
      }
      want = std::min(want, static_cast<size_t>(tokens));
    } else {
      // An unlimited stretch leaves no credit behind, so a limited step after it does not open
      // with a burst.
      tokens = 0;
      last = now;
    }
    ssize_t n = read(c, buf.data(), want);
    // Both the writer's close and a read error end the loop; what was noted so far is still
    // reported.
    if (n <= 0) break;
    const int64_t at = monotonicNs();
    if (kbps > 0 && o.paced) {
      // The pause counts from the read's return: a block that was slow to come is not made up for.
      nextRead = at + static_cast<int64_t>(static_cast<double>(n) / rate * 1e9);
    } else if (kbps > 0) {
      tokens -= static_cast<double>(n);
    }
    total += static_cast<uint64_t>(n);
    marks.push_back({total, at});
    noteArrivals();
    framing.feed(buf.data(), static_cast<size_t>(n));
  }
  const FramingReport report = framing.finish();
  uint64_t count = marks.size();
  auto put = [&](const void* p, size_t n) {
    const char* b = static_cast<const char*>(p);
    // A pipe takes large data in parts and blocks when full, so this lasts until the parent drains
    // it in finish().
    while (n > 0) {
      ssize_t w = write(resultFd, b, n);
      if (w <= 0) _exit(1);
      b += w;
      n -= static_cast<size_t>(w);
    }
  };
  put(&report, sizeof report);
  put(&count, sizeof count);
  put(marks.data(), marks.size() * sizeof(ReadMark));
  count = arrivals.size();
  put(&count, sizeof count);
  put(arrivals.data(), arrivals.size() * sizeof(ReadMark));
  _exit(0);
}

}  // namespace

// Neither waits for the child nor kills it; without finish() it stays in the list for
// killChildren().
Reader::~Reader() {
  if (resultFd_ >= 0) close(resultFd_);
  if (shared_) munmap(shared_, sizeof(std::atomic<int64_t>) * kSharedWords);
}

bool Reader::start(const ReaderOptions& options) {
  // An anonymous shared mapping stays common to both processes after fork(), where ordinary memory
  // would become two copies. It must therefore exist before the fork.
  void* mem = mmap(nullptr, sizeof(std::atomic<int64_t>) * kSharedWords, PROT_READ | PROT_WRITE,
                   MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  if (mem == MAP_FAILED) return false;
  shared_ = static_cast<std::atomic<int64_t>*>(mem);
  for (int i = 0; i < kSharedWords; ++i) new (&shared_[i]) std::atomic<int64_t>(0);
  int portPipe[2], resultPipe[2];
  if (pipe(portPipe) != 0) return false;
  if (pipe(resultPipe) != 0) {
    close(portPipe[0]);
    close(portPipe[1]);
    return false;
  }
  pid_t pid = fork();
  if (pid == 0) {
    close(portPipe[0]);
    close(resultPipe[0]);
    runChild(options, shared_, portPipe[1], resultPipe[1]);
  }
  // With the parent's write ends closed, a child that dies early gives end of file instead of a
  // read that never returns.
  close(portPipe[1]);
  close(resultPipe[1]);
  if (pid < 0) {
    close(portPipe[0]);
    close(resultPipe[0]);
    return false;
  }
  pid_ = pid;
  address_ = options.address;
  remember(pid);
  // Blocks until the child listens. If it exited before that, the port becomes 0 and start()
  // fails.
  if (read(portPipe[0], &port_, sizeof port_) != sizeof port_) port_ = 0;
  close(portPipe[0]);
  resultFd_ = resultPipe[0];
  return port_ != 0;
}

void Reader::startProfile() {
  if (shared_) shared_[0] = monotonicNs();
}

void Reader::readAtFullSpeed() {
  if (shared_) shared_[1] = 1;
}

// A second call finds no pipe and returns an empty result.
ReaderResult Reader::finish() {
  ReaderResult r;
  if (shared_) shared_[1] = 1;
  if (resultFd_ < 0) return r;
  auto get = [&](void* p, size_t n) {
    char* b = static_cast<char*>(p);
    while (n > 0) {
      ssize_t got = read(resultFd_, b, n);
      if (got <= 0) return false;
      b += got;
      n -= static_cast<size_t>(got);
    }
    return true;
  };
  auto getMarks = [&](std::vector<ReadMark>& marks) {
    uint64_t count = 0;
    // Bounds the allocation to fewer than 67,108,864 marks should the count be damaged.
    if (!get(&count, sizeof count) || count >= (1u << 26)) return false;
    marks.resize(count);
    if (get(marks.data(), count * sizeof(ReadMark))) return true;
    marks.clear();
    return false;
  };
  if (get(&r.framing, sizeof r.framing) && getMarks(r.marks)) getMarks(r.arrivals);
  close(resultFd_);
  resultFd_ = -1;
  // Only after the pipe is drained: a child blocked on a full pipe would never exit.
  waitpid(pid_, nullptr, 0);
  forget(pid_);
  pid_ = -1;
  return r;
}

// Finds the first mark at or past the offset. With marks at 1000, 2500 and 4000, offset 2500 gives
// the second and 2501 the third. Offsets passed with the same `from` must not decrease, as marks
// already skipped are not looked at again.
int64_t timeOfOffset(const std::vector<ReadMark>& marks, uint64_t offset, size_t& from) {
  while (from < marks.size() && marks[from].offset < offset) ++from;
  return from < marks.size() ? marks[from].at : 0;
}

}  // namespace castbench
