#pragma once
// Cuts the byte stream of one session connection into whole messages. TCP keeps no message
// bounds: a receiver's reply may come in several reads, and a reply and a heartbeat reply
// written at once may come in one. A reply also carries empty lines of its own (its values are
// cut at a following blank line), so an empty line ends nothing.
//
// A message begins with "QRTSP/2.0 " (a reply) or "MODERATOR_CONTROL qrtsp://" (the receiver's
// own message) at a line start, and runs to the next such start, or to where the stream pauses
// after a line end: the channel calls endAtPause() when nothing came for a while. Lines may end
// in CR LF, LF or CR; a "Content-Length" is not trusted to find the end. Bytes before a message
// start are dropped (and counted in the log). A message larger than the limit goes whole: what
// the reader keeps of it is its head, and the next message starts at the next line start that
// begins one, however the reads cut the stream.
//
// Not thread-safe: the channel uses it on its serial delegate queue only.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pivra {

class SessionMessageReader {
 public:
  static constexpr size_t kMaxMessageSize = 256 * 1024;
  // What is kept of a message over the limit: enough to tell a heartbeat reply or the
  // receiver's own message by their texts.
  static constexpr size_t kOversizeHead = 4 * 1024;

  struct Message {
    std::vector<uint8_t> bytes;  // as received; of a message over the limit, its head
    bool oversize = false;       // larger than the limit: dropped, only its head is here
    bool operator==(const Message&) const = default;
  };

  explicit SessionMessageReader(size_t maxMessageSize = kMaxMessageSize);

  // Takes the bytes of one read; returns the messages a following start has ended, in order.
  std::vector<Message> append(const uint8_t* data, size_t size);
  std::vector<Message> append(const std::vector<uint8_t>& data) { return append(data.data(), data.size()); }
  // The stream paused: a message held up to a line end is whole. Nothing while the held bytes
  // end inside a line (the rest of the line is still to come).
  std::optional<Message> endAtPause();
  // Whether a message is held that a pause would end.
  bool pauseWouldEnd() const;
  // A new connection: nothing of the old one's stream is kept.
  void reset();
  // Bytes held for a message not yet ended (never more than the limit).
  size_t buffered() const { return buffer_.size() - begin_; }

  // The message with every line end (CR LF, LF or CR alone) as CR LF: the form the reply
  // parsers look for, so a receiver's LF lines or a last "\r\n\r" say what CR LF ones do.
  static std::vector<uint8_t> withCrLfLineEnds(const std::vector<uint8_t>& message);

  // The number after a "Cseq" line of a message (the name in any case, blanks allowed before
  // the colon); none when there is no such line or no digits follow its colon.
  static std::optional<int64_t> cseqOf(std::string_view message);

 private:
  // Drops what lies before the first message start at a line start (keeping a tail that may
  // begin one).
  void skipToMessageStart();
  void dropJunk(size_t count);
  void flushJunkCount();
  // The held message is over the limit: its head is kept (logged once).
  void markOversize();
  // The held message grew past the limit with no end yet: its head is kept, the rest goes.
  void beginOversize();
  // The oversize message ended: its head.
  Message takeOversize();
  // Of the held bytes (which hold no whole start after their first byte), only a tail that may
  // begin a start stays.
  void keepStartTail();
  std::string_view held() const { return std::string_view(buffer_).substr(begin_); }
  void consume(size_t n) { begin_ += n; }
  // What is kept of a message over the limit (the same however the reads cut it).
  size_t headSize() const { return std::min(kOversizeHead, max_); }
  Message takeMessage(size_t end);

  const size_t max_;
  std::string buffer_;        // from begin_: a message from its start, or (skipping, oversize) a short tail
  size_t begin_ = 0;          // what was taken of buffer_ during this read
  size_t scanned_ = 0;        // how far the held message was searched for the next start
  bool atLineStart_ = true;   // the byte before buffer_ ended a line (or the stream began)
  bool oversize_ = false;     // inside a message over the limit
  std::string oversizeHead_;  // that message's head
  size_t junk_ = 0;           // bytes dropped since the last message, logged once when it ends
};

}  // namespace pivra
