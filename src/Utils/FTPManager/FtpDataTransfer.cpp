#include "Utils/FTPManager/FtpDataTransfer.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "Utils/FTPManager/FtpSocket.h"
#include "platform/log/log.h"

namespace pivra::ftp {

namespace {
// Bytes handed to the connection in one turn of the data queue.
constexpr uint64_t kBytesPerTurn = 64 * FtpDataTransfer::kBufferSize;
}  // namespace

std::shared_ptr<FtpDataTransfer> FtpDataTransfer::open(const std::string& host, uint16_t port,
                                                       dispatch::QueuePtr queue, Hooks hooks, int* error) {
  auto t = std::make_shared<FtpDataTransfer>(Token{}, queue, std::move(hooks));
  std::weak_ptr<FtpDataTransfer> weak = t;
  FtpSocket::Events ev;
  ev.connected = [weak](int e) {
    if (auto x = weak.lock(); x && x->hooks_.connected) x->hooks_.connected(e);
  };
  ev.closed = [weak](int) {
    if (auto x = weak.lock()) x->peerClosed();
  };
  ev.drained = [weak] {
    if (auto x = weak.lock()) x->pump();
  };
  // Made on the data queue, so no event can reach a transfer whose socket is not stored yet.
  queue->sync([&] { t->socket_ = FtpSocket::connect(host, port, queue, ev, {false, 4096}, error); });
  if (!t->socket_) return nullptr;
  return t;
}

FtpDataTransfer::FtpDataTransfer(Token, dispatch::QueuePtr queue, Hooks hooks)
    : queue_(std::move(queue)), hooks_(std::move(hooks)) {}

FtpDataTransfer::~FtpDataTransfer() {
  if (fileFd_ >= 0) ::close(fileFd_);
  if (socket_) socket_->close();
}

void FtpDataTransfer::begin(int fd, uint64_t offset, uint64_t size) {
  auto self = shared_from_this();
  queue_->async([self, fd, offset, size] { self->start(fd, offset, size); });
}

void FtpDataTransfer::stop() {
  auto self = shared_from_this();
  queue_->async([self] {
    self->done_ = true;
    if (self->socket_) self->socket_->close();
  });
}

void FtpDataTransfer::start(int fd, uint64_t offset, uint64_t size) {
  fileFd_ = fd;
  handed_ = offset;
  total_ = size;
  started_ = true;
  if (done_) return;
  if (::lseek(fileFd_, static_cast<off_t>(offset), SEEK_SET) < 0) {
    finish(true);
    return;
  }
  LOG_INFO("读到了数据");
  pump();
}

uint64_t FtpDataTransfer::sent() const { return handed_ - (socket_ ? socket_->pendingBytes() : 0); }

void FtpDataTransfer::pump() {
  if (!started_ || done_) return;
  uint64_t budget = kBytesPerTurn;
  while (!done_ && socket_->pendingBytes() == 0) {
    if (eof_) {
      finish(false);
      return;
    }
    if (budget == 0) {
      if (!turnQueued_) {
        turnQueued_ = true;
        std::weak_ptr<FtpDataTransfer> weak = weak_from_this();
        queue_->async([weak] {
          if (auto t = weak.lock()) {
            t->turnQueued_ = false;
            t->pump();
          }
        });
      }
      break;
    }
    const uint64_t left = total_ - handed_;
    if (left == 0) {
      eof_ = true;
      continue;
    }
    const size_t want = static_cast<size_t>(std::min<uint64_t>(left, buffer_.size()));
    const ssize_t n = ::read(fileFd_, buffer_.data(), want);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // A read error, or the file is shorter than when the upload began.
      LOG_WARN("FTP-- local file ended at {} of {} bytes", handed_, total_);
      finish(true);
      return;
    }
    handed_ += static_cast<uint64_t>(n);
    budget -= std::min<uint64_t>(budget, static_cast<uint64_t>(n));
    socket_->write(buffer_.data(), static_cast<size_t>(n));
    if (socket_->isClosed()) return;  // the write failed; peerClosed() has ended the transfer
  }
  if (!done_ && hooks_.progress) hooks_.progress(sent());
}

void FtpDataTransfer::finish(bool interrupted) {
  if (done_) return;
  done_ = true;
  if (!interrupted && hooks_.progress) hooks_.progress(total_);
  // The client learns of the end before the connection closes, so the server's final reply,
  // which the close provokes, is never taken for an early one.
  if (hooks_.ended) hooks_.ended(interrupted);
  socket_->close();
}

void FtpDataTransfer::peerClosed() {
  if (done_) return;
  done_ = true;
  if (hooks_.ended) hooks_.ended(true);
}

}  // namespace pivra::ftp
