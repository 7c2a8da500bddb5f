#pragma once
// What the request dispatcher needs of the session channel. The channel manager implements it
// and plugs itself in with TCPSocketRequest::setSessionChannel(); tests plug in a fake.

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace pivra {

using SessionData = std::vector<uint8_t>;
// Gets every chunk read while it is the channel's current reply block.
using SessionReplyBlock = std::function<void(const SessionData&)>;
// Gets whether the connection came up.
using SessionConnectBlock = std::function<void(bool)>;

class SessionChannel {
 public:
  virtual ~SessionChannel() = default;

  // Connects to `host`; the block becomes the channel's connect block and stays so until the
  // next call replaces it (it may run again later, for example with false at a give-up).
  virtual void startConnectWithHostPortSuccess(const std::string& host, int64_t port,
                                               SessionConnectBlock success) = 0;
  // Writes a request; the block becomes the current reply block.
  virtual void sendMessageToServicePortSuccess(const SessionData& data, int64_t port,
                                               SessionReplyBlock success) = 0;
  // Writes a heartbeat; the current reply block stays as it is (the block is not used).
  virtual void sendActiveToServicePortSuccess(const SessionData& data, int64_t port,
                                              SessionReplyBlock success) = 0;
};

}  // namespace pivra
