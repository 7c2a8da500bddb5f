#pragma once
// The data connection of one upload and the local file behind it. On the data queue the file is
// read into one 20,000-byte buffer and written to the connection; whatever the connection does
// not take at once stays with it and goes out when it is writable again, before the next read.
// A turn hands on at most a bounded number of bytes, so a cancel queued behind it is not held up.
//
// Hooks run on the data queue: `connected` once, `progress` with the bytes the connection has
// taken (the offset included), `ended` once (interrupted: the peer closed the connection, a write
// failed, or the file ended early). Nothing is reported after stop().

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "platform/dispatch/dispatch.h"

namespace pivra::ftp {

class FtpSocket;

class FtpDataTransfer : public std::enable_shared_from_this<FtpDataTransfer> {
  struct Token {};

 public:
  static constexpr size_t kBufferSize = 20000;
  struct Hooks {
    std::function<void(int error)> connected;
    std::function<void(uint64_t bytesDone)> progress;
    std::function<void(bool interrupted)> ended;
  };

  // Starts connecting to host:port; null, with *error, when no connect can start. Not to be
  // called on `queue` itself.
  static std::shared_ptr<FtpDataTransfer> open(const std::string& host, uint16_t port, dispatch::QueuePtr queue,
                                               Hooks hooks, int* error);
  FtpDataTransfer(Token, dispatch::QueuePtr queue, Hooks hooks);
  ~FtpDataTransfer();

  // Sends `size` bytes of the file from `offset` on; takes the descriptor. From any thread.
  void begin(int fd, uint64_t offset, uint64_t size);
  // Closes the connection. From any thread.
  void stop();

 private:
  void start(int fd, uint64_t offset, uint64_t size);
  void pump();
  void finish(bool interrupted);
  void peerClosed();
  uint64_t sent() const;

  const dispatch::QueuePtr queue_;
  Hooks hooks_;
  std::shared_ptr<FtpSocket> socket_;
  // On the data queue only.
  int fileFd_ = -1;
  uint64_t handed_ = 0;
  uint64_t total_ = 0;
  bool started_ = false;
  bool eof_ = false;
  bool done_ = false;
  bool turnQueued_ = false;
  std::array<uint8_t, kBufferSize> buffer_{};
};

}  // namespace pivra::ftp
