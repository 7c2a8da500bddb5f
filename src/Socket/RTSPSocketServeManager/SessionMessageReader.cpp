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

SessionMessageReader::SessionMessageReader(size_t maxMessageSize) : max_(maxMessageSize) {}

std::optional<int64_t> SessionMessageReader::cseqOf(std::string_view message) {
  const auto value = lineValue(message, "Cseq");
  if (!value) return std::nullopt;
  const auto n = digitsOf(*value);
  if (!n || *n > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return std::nullopt;
  return static_cast<int64_t>(*n);
}

std::vector<SessionMessageReader::Message> SessionMessageReader::append(const uint8_t* data, size_t size) {
  buffer_.append(reinterpret_cast<const char*>(data), size);
  std::vector<Message> out;
  while (!buffer_.empty()) {
    if (oversize_) {
      const size_t next = findStart(buffer_, 0, atLineStart_);
      if (next == std::string::npos) {
        // Only what may begin the next start is kept of the rest.
        const size_t keep = std::min(buffer_.size(), kLongestStart - 1);
        if (keep < buffer_.size()) {
          atLineStart_ = isLineEnd(buffer_[buffer_.size() - keep - 1]);
          buffer_.erase(0, buffer_.size() - keep);
        }
        break;
      }
      buffer_.erase(0, next);
      atLineStart_ = true;
      oversize_ = false;
      out.push_back(Message{std::vector<uint8_t>(oversizeHead_.begin(), oversizeHead_.end()), true});
      oversizeHead_.clear();
      continue;
    }
    if (!(atLineStart_ && beginsWithStart(buffer_))) {
      skipToMessageStart();
      // What is left may be the beginning of a start: it waits for the next read.
      if (!(atLineStart_ && beginsWithStart(buffer_))) break;
    }
    // Searched from where the last read left off, back by a start's length for one cut in two.
    const size_t from = scanned_ > kLongestStart ? scanned_ - kLongestStart : 1;
    const size_t next = findStart(buffer_, std::max<size_t>(from, 1), true);
    if (next == std::string::npos) {
      // A tail that may begin the next start is not counted: the message may end before it.
      if (buffer_.size() - startTail(buffer_, true) > max_) {
        beginOversize();
        continue;
      }
      scanned_ = buffer_.size();
      break;
    }
    if (next > max_) {
      LOG_WARN("--- RTSP --- a message of more than {} bytes dropped ---", max_);
      flushJunkCount();
      const auto head = static_cast<std::ptrdiff_t>(headSize());
      out.push_back(Message{std::vector<uint8_t>(buffer_.begin(), buffer_.begin() + head), true});
      buffer_.erase(0, next);
      scanned_ = 0;
      atLineStart_ = true;
      continue;
    }
    out.push_back(takeMessage(next));
  }
  return out;
}

bool SessionMessageReader::pauseWouldEnd() const {
  if (buffer_.empty() || !isLineEnd(buffer_.back())) return false;
  return oversize_ || (atLineStart_ && beginsWithStart(buffer_));
}

std::optional<SessionMessageReader::Message> SessionMessageReader::endAtPause() {
  if (!pauseWouldEnd()) return std::nullopt;
  if (oversize_) {
    buffer_.clear();
    atLineStart_ = true;
    oversize_ = false;
    Message m{std::vector<uint8_t>(oversizeHead_.begin(), oversizeHead_.end()), true};
    oversizeHead_.clear();
    return m;
  }
  return takeMessage(buffer_.size());
}

SessionMessageReader::Message SessionMessageReader::takeMessage(size_t end) {
  flushJunkCount();
  Message m{std::vector<uint8_t>(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(end)), false};
  buffer_.erase(0, end);
  scanned_ = 0;
  // A message ends where the next begins (at a line start) or after a line end.
  atLineStart_ = true;
  return m;
}

void SessionMessageReader::beginOversize() {
  LOG_WARN("--- RTSP --- a message of more than {} bytes dropped ---", max_);
  flushJunkCount();
  oversize_ = true;
  oversizeHead_.assign(buffer_, 0, headSize());
  // The held bytes hold no start (they were searched): only a tail that may begin one is kept.
  const size_t keep = std::min(buffer_.size(), kLongestStart - 1);
  if (keep < buffer_.size()) {
    atLineStart_ = isLineEnd(buffer_[buffer_.size() - keep - 1]);
    buffer_.erase(0, buffer_.size() - keep);
  }
  scanned_ = 0;
}

void SessionMessageReader::skipToMessageStart() {
  const size_t p = findStart(buffer_, 0, atLineStart_);
  if (p != std::string::npos) {
    dropJunk(p);
    return;
  }
  dropJunk(buffer_.size() - startTail(buffer_, atLineStart_));
}

void SessionMessageReader::dropJunk(size_t count) {
  if (count == 0) return;
  // Line ends between messages are no news.
  const bool blank = std::all_of(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(count),
                                 [](char c) { return isLineEnd(c) || isBlank(c); });
  if (!blank) junk_ += count;
  atLineStart_ = isLineEnd(buffer_[count - 1]);
  buffer_.erase(0, count);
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
  scanned_ = 0;
  atLineStart_ = true;
  oversize_ = false;
  oversizeHead_.clear();
}

}  // namespace pivra
