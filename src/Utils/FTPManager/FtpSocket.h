#pragma once
// One TCP connection of the FTP client (the command or the data connection), on the dispatch
// layer's descriptor sources: a non-blocking connect, reads handed on as they come, and writes
// that keep whatever the kernel did not take and send it when the socket is writable again.
//
// Not the session's stream socket on purpose: that one reports its send-buffer level to the
// whole process ("SOCKETLEVEL1".."5"), which the encoder and the capture pacing follow; a file
// upload beside a cast must not throttle the cast.
//
// Every event runs on the queue given at creation, one at a time; none runs after close().
// send(), shutdownWrite() and close() may be called from any thread (they are queued);
// write() and pendingBytes() only on that queue.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/dispatch/dispatch.h"

namespace pivra::ftp {

class FtpSocket : public std::enable_shared_from_this<FtpSocket> {
  struct Token {};

 public:
  struct Events {
    std::function<void(int error)> connected;  // 0 when connected, else the errno of the failure
    std::function<void(const uint8_t* bytes, size_t size)> received;
    // After connected(0): 0 when the peer ended its stream, else the errno of the failure.
    std::function<void(int error)> closed;
    // Every byte handed to write() has gone to the kernel.
    std::function<void()> drained;
  };
  struct Options {
    bool noDelay = false;     // TCP_NODELAY (command lines are small and answered one by one)
    size_t readChunk = 2048;  // at most this many bytes per read
  };

  // Starts connecting to host:port (a numeric address or a name). Null, with *error set, when
  // the address cannot be used or no socket can be made.
  static std::shared_ptr<FtpSocket> connect(const std::string& host, uint16_t port, dispatch::QueuePtr queue,
                                            Events events, Options options, int* error);

  FtpSocket(Token, int fd, dispatch::QueuePtr queue, Events events, Options options);
  ~FtpSocket();
  FtpSocket(const FtpSocket&) = delete;
  FtpSocket& operator=(const FtpSocket&) = delete;

  // On the queue: writes what the socket takes now and keeps the rest, in order, for when it is
  // writable. True when nothing is left pending.
  bool write(const uint8_t* bytes, size_t size);
  size_t pendingBytes() const { return pending_.size() - pendingStart_; }

  // From any thread.
  void send(std::string bytes);
  // Ends our direction once the pending bytes are out (the peer reads end of stream).
  void shutdownWrite();
  void close();
  // The numeric address of the peer once connected, else empty.
  std::string peerHost() const;
  bool isClosed() const { return closed_.load(); }

 private:
  void onWritable();
  void onReadable();
  void finish(int error, bool report);
  void flushPending();

  const int fd_;
  const dispatch::QueuePtr queue_;
  Events events_;
  const Options options_;
  dispatch::IoSourcePtr readSource_;
  dispatch::IoSourcePtr writeSource_;

  // Touched on the queue only.
  bool connected_ = false;
  bool shutdownAfterPending_ = false;
  std::vector<uint8_t> pending_;
  size_t pendingStart_ = 0;
  std::vector<uint8_t> readBuffer_;

  std::atomic<bool> closed_{false};
  mutable std::mutex peerMutex_;
  std::string peerHost_;
};

}  // namespace pivra::ftp
