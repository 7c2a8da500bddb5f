#pragma once
// The receiver's side of the greeted side channels (RTCP, control, live), for the scripted
// receiver: per connection it takes the 4-byte greeting first (when the channel has one), then
// cuts the rest of the stream into fixed-size frames, however the reads split them, and keeps
// both. A reply rule may answer frames; the RTCP rule echoes a state packet whose byte 4 is 1
// with byte 4 set to 0, as a receiver does.
//
// Install with ReceiverPeer::setChannelHandler(channel, handler) before the application
// connects. Accessors are thread-safe copies.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "support/receiver/ReceiverPeer.h"

namespace pivra::test::receiver {

class FramedChannelHandler : public ChannelHandler {
 public:
  using Reply = std::function<std::optional<Bytes>(const Bytes& frame)>;

  // frameSize 0: no frames, every byte after the greeting is kept as the rest.
  FramedChannelHandler(bool greeted, size_t frameSize, Reply reply = {});

  // A state-packet channel: greeting, 14-byte packets, the receiver's echo of packets whose
  // byte 4 is 1 (when `echo`).
  static std::shared_ptr<FramedChannelHandler> rtcp(bool echo = false);
  // The control channel: greeting, 8-byte input messages.
  static std::shared_ptr<FramedChannelHandler> control();

  void onConnect(ConnectionContext& ctx) override;
  void onData(ConnectionContext& ctx, const Bytes& chunk) override;

  // The greeting of connection `connection` (1, 2, ... in accept order); empty while fewer
  // than 4 bytes came.
  Bytes greeting(int connection) const;
  // Whole frames after the greeting, in order.
  std::vector<Bytes> frames(int connection) const;
  // Whether `frame` is among them (a reply the application sent, say).
  bool hasFrame(int connection, const Bytes& frame) const;
  // Bytes after the last whole frame (or after the greeting, without frames).
  Bytes rest(int connection) const;
  // Frames of every connection, in order.
  size_t frameCount() const;

 private:
  struct PerConnection {
    Bytes greeting;
    std::vector<Bytes> frames;
    Bytes rest;
  };

  const bool greeted_;
  const size_t frameSize_;
  const Reply reply_;
  mutable std::mutex m_;
  std::map<int, PerConnection> connections_;
};

}  // namespace pivra::test::receiver
