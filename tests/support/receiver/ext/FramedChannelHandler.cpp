/*
 * Takes the byte stream of each connection apart into a greeting, fixed-size frames and an
 * unfinished rest, wherever the reads happen to split it. Incoming bytes fill the greeting first,
 * then collect in the rest until a whole frame can be cut off its front, and the reply rule may
 * answer each frame as it is cut. One mutex guards the per-connection map, from which the
 * accessors return copies.
 */
#include "support/receiver/ext/FramedChannelHandler.h"

#include <algorithm>

namespace pivra::test::receiver {

FramedChannelHandler::FramedChannelHandler(bool greeted, size_t frameSize, Reply reply)
    : greeted_(greeted), frameSize_(frameSize), reply_(std::move(reply)) {}

std::shared_ptr<FramedChannelHandler> FramedChannelHandler::rtcp(bool echo) {
  Reply reply;
  if (echo) {
    reply = [](const Bytes& f) -> std::optional<Bytes> {
      if (f.size() < 14 || f[4] != 1) return std::nullopt;
      Bytes e = f;
      e[4] = 0;
      return e;
    };
  }
  return std::make_shared<FramedChannelHandler>(true, 14, std::move(reply));
}

std::shared_ptr<FramedChannelHandler> FramedChannelHandler::control() {
  return std::make_shared<FramedChannelHandler>(true, 8);
}

void FramedChannelHandler::onConnect(ConnectionContext& ctx) {
  std::lock_guard g(m_);
  connections_[ctx.id()];
}

void FramedChannelHandler::onData(ConnectionContext& ctx, const Bytes& chunk) {
  std::vector<Bytes> replies;
  {
    std::lock_guard g(m_);
    auto& c = connections_[ctx.id()];
    // With a greeting and 14-byte frames, a first chunk of 20 bytes gives 4 to the greeting, 14 to
    // one frame and 2 to the rest.
    size_t at = 0;
    while (greeted_ && c.greeting.size() < 4 && at < chunk.size()) c.greeting.push_back(chunk[at++]);
    c.rest.insert(c.rest.end(), chunk.begin() + static_cast<std::ptrdiff_t>(at), chunk.end());
    // A frame size of 0 must skip this loop: the size test would hold even for an empty rest, and
    // it would never end.
    while (frameSize_ > 0 && c.rest.size() >= frameSize_) {
      Bytes f(c.rest.begin(), c.rest.begin() + static_cast<std::ptrdiff_t>(frameSize_));
      c.rest.erase(c.rest.begin(), c.rest.begin() + static_cast<std::ptrdiff_t>(frameSize_));
      // The rule runs with m_ held, so it must not call this handler's accessors, which lock m_
      // again.
      if (reply_) {
        if (auto r = reply_(f)) replies.push_back(std::move(*r));
      }
      c.frames.push_back(std::move(f));
    }
  }
  // Sent only after m_ is released, in frame order.
  for (auto& r : replies) ctx.send(std::move(r));
}

Bytes FramedChannelHandler::greeting(int connection) const {
  std::lock_guard g(m_);
  auto it = connections_.find(connection);
  if (it == connections_.end() || it->second.greeting.size() < 4) return {};
  return it->second.greeting;
}

std::vector<Bytes> FramedChannelHandler::frames(int connection) const {
  std::lock_guard g(m_);
  auto it = connections_.find(connection);
  return it == connections_.end() ? std::vector<Bytes>{} : it->second.frames;
}

bool FramedChannelHandler::hasFrame(int connection, const Bytes& frame) const {
  std::lock_guard g(m_);
  auto it = connections_.find(connection);
  return it != connections_.end() && std::find(it->second.frames.begin(), it->second.frames.end(), frame) != it->second.frames.end();
}

Bytes FramedChannelHandler::rest(int connection) const {
  std::lock_guard g(m_);
  auto it = connections_.find(connection);
  return it == connections_.end() ? Bytes{} : it->second.rest;
}

size_t FramedChannelHandler::frameCount() const {
  std::lock_guard g(m_);
  size_t n = 0;
  for (auto& [id, c] : connections_) n += c.frames.size();
  return n;
}

}  // namespace pivra::test::receiver
