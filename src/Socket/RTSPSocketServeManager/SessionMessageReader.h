#pragma once
// Cuts the byte stream of one session connection into whole messages. TCP keeps no message
// bounds: a receiver's reply may come in several reads, and a reply and a heartbeat reply
// written at once may come in one.
//
// A message begins with "QRTSP/2.0 " (a reply) or "MODERATOR_CONTROL qrtsp://" (the receiver's
// own message) and ends at its empty line ("\r\n\r\n"), followed by as many body bytes as a
// "Content-Length" line gives. A header also ends where the next message begins at a line start,
// so one missing blank line costs that message only, not the channel. Bytes before a message
// start are dropped (and counted in the log). A message that is not whole within
// kMaxMessageSize bytes is dropped, so what the receiver sends never holds more than that.
//
// Not thread-safe: the channel uses it on its serial delegate queue only.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pivra {

class SessionMessageReader {
 public:
  using Message = std::vector<uint8_t>;
  static constexpr size_t kMaxMessageSize = 256 * 1024;

  explicit SessionMessageReader(size_t maxMessageSize = kMaxMessageSize);

  // Takes the bytes of one read; returns the messages now whole, in order, each as received.
  std::vector<Message> append(const uint8_t* data, size_t size);
  std::vector<Message> append(const std::vector<uint8_t>& data) { return append(data.data(), data.size()); }
  // A new connection: nothing of the old one's stream is kept.
  void reset();
  // Bytes held for a message not yet whole (never more than the limit).
  size_t buffered() const { return buffer_.size(); }

  // The number after a "Cseq" line of a message's header (the name in any case); none when
  // there is no such line or no digits follow its colon.
  static std::optional<int64_t> cseqOf(std::string_view message);

 private:
  // Drops what lies before the first message start (keeping a tail that may begin one).
  void skipToMessageStart();
  void dropJunk(size_t count);
  void flushJunkCount();

  const size_t max_;
  std::string buffer_;
  size_t scanned_ = 0;  // how far the current header was searched for its end
  size_t junk_ = 0;     // bytes dropped since the last message, logged once when it ends
};

}  // namespace pivra
