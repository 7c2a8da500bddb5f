#include "Socket/RTSPSocketServeManager/SessionMessageReader.h"

#include <algorithm>
#include <array>
#include <limits>

#include "platform/log/log.h"

namespace pivra {

namespace {

constexpr std::string_view kReplyStart = "QRTSP/2.0 ";
constexpr std::string_view kPushStart = "MODERATOR_CONTROL qrtsp://";
constexpr std::array<std::string_view, 2> kStarts{kReplyStart, kPushStart};
constexpr size_t kLongestStart = std::max(kReplyStart.size(), kPushStart.size());

bool isLineEnd(char c) { return c == '\n' || c == '\r'; }

bool beginsWithStart(std::string_view t) {
  return std::any_of(kStarts.begin(), kStarts.end(), [&](std::string_view s) { return t.starts_with(s); });
}

// Whether `t` (shorter than a start) may be the beginning of one.
bool mayBeginStart(std::string_view t) {
  return std::any_of(kStarts.begin(), kStarts.end(), [&](std::string_view s) { return s.starts_with(t); });
}

bool atLineStart(std::string_view t, size_t p, bool zeroIsLineStart) {
  return p == 0 ? zeroIsLineStart : isLineEnd(t[p - 1]);
}

// The first position at or after `from` where a whole message start stands at a line start.
size_t findStart(std::string_view t, size_t from, bool zeroIsLineStart) {
  for (size_t p = from; p < t.size(); ++p) {
    if (atLineStart(t, p, zeroIsLineStart) && (t[p] == 'Q' || t[p] == 'M') && beginsWithStart(t.substr(p))) return p;
  }
  return std::string_view::npos;
}

// The length of the longest tail of `t` that stands at a line start and may begin a start
// (shorter than a whole one).
size_t startTail(std::string_view t, bool zeroIsLineStart) {
  const size_t longest = std::min(t.size(), kLongestStart - 1);
  for (size_t len = longest; len > 0; --len) {
    const size_t p = t.size() - len;
    if (atLineStart(t, p, zeroIsLineStart) && mayBeginStart(t.substr(p))) return len;
  }
  return 0;
}

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return lower(x) == lower(y); });
}

bool isBlank(char c) { return c == ' ' || c == '\t'; }

// What follows the colon of the first line named `name` (any case, blanks allowed before the
// colon); lines end in CR LF, LF or CR.
std::optional<std::string_view> lineValue(std::string_view text, std::string_view name) {
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find_first_of("\r\n", start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    if (line.size() > name.size() && equalsIgnoringCase(line.substr(0, name.size()), name)) {
      std::string_view rest = line.substr(name.size());
      while (!rest.empty() && isBlank(rest.front())) rest.remove_prefix(1);
      if (!rest.empty() && rest.front() == ':') return rest.substr(1);
    }
    start = end + 1;
  }
  return std::nullopt;
}

// Decimal digits after optional blanks; none without digits or beyond the range.
std::optional<uint64_t> digitsOf(std::string_view v) {
  while (!v.empty() && isBlank(v.front())) v.remove_prefix(1);
  uint64_t n = 0;
  size_t i = 0;
  for (; i < v.size() && v[i] >= '0' && v[i] <= '9'; ++i) {
    const uint64_t d = static_cast<uint64_t>(v[i] - '0');
    if (n > (std::numeric_limits<uint64_t>::max() - d) / 10) return std::nullopt;
    n = n * 10 + d;
  }
  if (i == 0) return std::nullopt;
  return n;
}

}  // namespace

// A limit below a start's length could never hold one.
SessionMessageReader::SessionMessageReader(size_t maxMessageSize) : max_(std::max(maxMessageSize, kLongestStart)) {}

std::optional<int64_t> SessionMessageReader::cseqOf(std::string_view message) {
  const auto value = lineValue(message, "Cseq");
  if (!value) return std::nullopt;
  const auto n = digitsOf(*value);
  if (!n || *n > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return std::nullopt;
  return static_cast<int64_t>(*n);
}

std::vector<uint8_t> SessionMessageReader::withCrLfLineEnds(const std::vector<uint8_t>& message) {
  std::vector<uint8_t> out;
  out.reserve(message.size());
  for (size_t i = 0; i < message.size(); ++i) {
    const uint8_t c = message[i];
    if (c != '\r' && c != '\n') {
      out.push_back(c);
      continue;
    }
    out.push_back('\r');
    out.push_back('\n');
    if (c == '\r' && i + 1 < message.size() && message[i + 1] == '\n') ++i;
  }
  return out;
}

std::vector<SessionMessageReader::Message> SessionMessageReader::append(const uint8_t* data, size_t size) {
  buffer_.append(reinterpret_cast<const char*>(data), size);
  std::vector<Message> out;
  while (!held().empty()) {
    if (oversize_) {
      const size_t next = findStart(held(), 0, atLineStart_);
      if (next == std::string::npos) {
        keepStartTail();
        break;
      }
      consume(next);
      atLineStart_ = true;
      out.push_back(takeOversize());
      continue;
    }
    if (!(atLineStart_ && beginsWithStart(held()))) {
      skipToMessageStart();
      // What is left may be the beginning of a start: it waits for the next read.
      if (!(atLineStart_ && beginsWithStart(held()))) break;
    }
    // Searched from where the last read left off, back by a start's length for one cut in two.
    const size_t from = scanned_ > kLongestStart ? scanned_ - kLongestStart : 1;
    const size_t next = findStart(held(), std::max<size_t>(from, 1), true);
    if (next == std::string::npos) {
      // A tail that may begin the next start is not counted: the message may end before it.
      if (held().size() - startTail(held(), true) > max_) {
        beginOversize();
        continue;
      }
      scanned_ = held().size();
      break;
    }
    if (next > max_) {
      // Too large, and ended by the next start already: it goes at once.
      markOversize();
      consume(next);
      scanned_ = 0;
      atLineStart_ = true;
      out.push_back(takeOversize());
      continue;
    }
    out.push_back(takeMessage(next));
  }
  // Once per read: the messages taken from its front move nothing.
  buffer_.erase(0, begin_);
  begin_ = 0;
  return out;
}

bool SessionMessageReader::pauseWouldEnd() const {
  const std::string_view t = held();
  // Of a message over the limit only a tail may be held, or nothing: then the last byte
  // received ended a line if what follows stands at a line start.
  if (oversize_) return t.empty() ? atLineStart_ : isLineEnd(t.back());
  return !t.empty() && isLineEnd(t.back()) && atLineStart_ && beginsWithStart(t);
}

std::optional<SessionMessageReader::Message> SessionMessageReader::endAtPause() {
  if (!pauseWouldEnd()) return std::nullopt;
  if (oversize_) {
    buffer_.clear();
    begin_ = 0;
    atLineStart_ = true;
    return takeOversize();
  }
  Message m = takeMessage(held().size());
  buffer_.clear();
  begin_ = 0;
  return m;
}

SessionMessageReader::Message SessionMessageReader::takeMessage(size_t end) {
  flushJunkCount();
  const std::string_view t = held().substr(0, end);
  Message m{std::vector<uint8_t>(t.begin(), t.end()), false};
  consume(end);
  scanned_ = 0;
  // A message ends where the next begins (at a line start) or after a line end.
  atLineStart_ = true;
  return m;
}

SessionMessageReader::Message SessionMessageReader::takeOversize() {
  oversize_ = false;
  Message m{std::vector<uint8_t>(oversizeHead_.begin(), oversizeHead_.end()), true};
  oversizeHead_.clear();
  return m;
}

void SessionMessageReader::markOversize() {
  LOG_WARN("--- RTSP --- a message of more than {} bytes dropped ---", max_);
  flushJunkCount();
  oversize_ = true;
  oversizeHead_.assign(held().substr(0, headSize()));
}

void SessionMessageReader::beginOversize() {
  markOversize();
  // The held bytes hold no start but the message's own (they were searched).
  keepStartTail();
  scanned_ = 0;
}

void SessionMessageReader::keepStartTail() {
  const std::string_view t = held();
  if (t.empty()) return;
  // The tail stands at a line start; with none, what follows does if the last byte ends a line.
  const size_t tail = startTail(t, atLineStart_);
  atLineStart_ = tail > 0 || isLineEnd(t.back());
  consume(t.size() - tail);
}

void SessionMessageReader::skipToMessageStart() {
  const size_t p = findStart(held(), 0, atLineStart_);
  if (p != std::string::npos) {
    dropJunk(p);
    return;
  }
  dropJunk(held().size() - startTail(held(), atLineStart_));
}

void SessionMessageReader::dropJunk(size_t count) {
  if (count == 0) return;
  const std::string_view t = held().substr(0, count);
  // Line ends between messages are no news.
  if (!std::all_of(t.begin(), t.end(), [](char c) { return isLineEnd(c) || isBlank(c); })) junk_ += count;
  atLineStart_ = isLineEnd(t.back());
  consume(count);
  scanned_ = 0;
}

void SessionMessageReader::flushJunkCount() {
  if (junk_ == 0) return;
  LOG_WARN("--- RTSP --- {} bytes outside a message dropped ---", junk_);
  junk_ = 0;
}

void SessionMessageReader::reset() {
  flushJunkCount();
  buffer_.clear();
  begin_ = 0;
  scanned_ = 0;
  atLineStart_ = true;
  oversize_ = false;
  oversizeHead_.clear();
}

}  // namespace pivra
