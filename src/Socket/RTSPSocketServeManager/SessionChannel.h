#pragma once
// What the request dispatcher needs of the session channel. The channel manager implements it
// and plugs itself in with TCPSocketRequest::setSessionChannel(); tests plug in a fake.

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace pivra {

using SessionData = std::vector<uint8_t>;
// Gets each reply to its request (a whole message as read).
using SessionReplyBlock = std::function<void(const SessionData&)>;
// Gets whether the connection came up.
using SessionConnectBlock = std::function<void(bool)>;
// Runs when a request's reply did not come in time.
using SessionTimeoutBlock = std::function<void()>;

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
  // Writes request number `cseq`; it becomes the current request, whose block gets the replies
  // (a reply naming it by its Cseq reaches it after a later request while its first reply is
  // still awaited). `timedOut`, when
  // set, runs once if no reply came within the channel's time-out (or the reply was lost), and
  // no reply reaches `success` after it; without it no reply is due. A channel without numbers
  // or time-outs takes it as a plain request.
  virtual void sendRequestToService(const SessionData& data, int64_t port, int64_t cseq, SessionReplyBlock success,
                                    SessionTimeoutBlock timedOut) {
    (void)cseq;
    (void)timedOut;
    sendMessageToServicePortSuccess(data, port, std::move(success));
  }
};

}  // namespace pivra
