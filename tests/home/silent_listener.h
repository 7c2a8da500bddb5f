#pragma once
// A receiver address whose session port takes no connection: it listens with no room in its
// accept queue, already filled by one connection of its own, so the application's connect
// gets no answer (its SYN is dropped) until it gives up. Loopback only.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "support/loopback.h"

namespace pivra::test {

class SilentListener {
 public:
  explicit SilentListener(uint16_t port = 3056) : address_(allocateLoopbackAddress()) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    inet_pton(AF_INET, address_.c_str(), &a.sin_addr);
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int one = 1;
    ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(listener_, 0) != 0) return;
    filler_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ok_ = ::connect(filler_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  ~SilentListener() {
    if (filler_ >= 0) ::close(filler_);
    if (listener_ >= 0) ::close(listener_);
  }
  SilentListener(const SilentListener&) = delete;
  SilentListener& operator=(const SilentListener&) = delete;

  bool ok() const { return ok_; }
  const std::string& address() const { return address_; }

 private:
  std::string address_;
  int listener_ = -1;
  int filler_ = -1;
  bool ok_ = false;
};

}  // namespace pivra::test
