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
constexpr std::string_view kEmptyLine = "\r\n\r\n";
constexpr std::string_view kLineEnd = "\r\n";

bool startsMessage(std::string_view t) {
  return std::any_of(kStarts.begin(), kStarts.end(), [&](std::string_view s) { return t.starts_with(s); });
}

// The earliest position at or after `from` where a message start follows `lead` ("" or CR LF);
// the position is that of the start itself.
size_t findStart(std::string_view t, size_t from, std::string_view lead) {
  size_t best = std::string_view::npos;
  for (const auto s : kStarts) {
    std::string marker(lead);
    marker += s;
    const size_t p = t.find(marker, from);
    if (p != std::string_view::npos) best = std::min(best, p + lead.size());
  }
  return best;
}

// The length of the longest tail of `t` that a message start begins with.
size_t startPrefixTail(std::string_view t) {
  const size_t longest = std::min(t.size(), std::max(kReplyStart.size(), kPushStart.size()) - 1);
  for (size_t len = longest; len > 0; --len) {
    const std::string_view tail = t.substr(t.size() - len);
    if (kReplyStart.starts_with(tail) || kPushStart.starts_with(tail)) return len;
  }
  return 0;
}

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return lower(x) == lower(y); });
}

bool isBlank(char c) { return c == ' ' || c == '\t'; }

// What follows the colon of the first header line named `name` (any case, blanks allowed
// before the colon).
std::optional<std::string_view> headerValue(std::string_view header, std::string_view name) {
  size_t start = 0;
  while (start < header.size()) {
    size_t end = header.find(kLineEnd, start);
    if (end == std::string_view::npos) end = header.size();
    std::string_view line = header.substr(start, end - start);
    if (line.size() > name.size() && equalsIgnoringCase(line.substr(0, name.size()), name)) {
      std::string_view rest = line.substr(name.size());
      while (!rest.empty() && isBlank(rest.front())) rest.remove_prefix(1);
      if (!rest.empty() && rest.front() == ':') return rest.substr(1);
    }
    start = end + kLineEnd.size();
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
  const size_t end = message.find(kEmptyLine);
  const auto value = headerValue(end == std::string_view::npos ? message : message.substr(0, end), "Cseq");
  if (!value) return std::nullopt;
  const auto n = digitsOf(*value);
  if (!n || *n > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return std::nullopt;
  return static_cast<int64_t>(*n);
}

std::vector<SessionMessageReader::Message> SessionMessageReader::append(const uint8_t* data, size_t size) {
  buffer_.append(reinterpret_cast<const char*>(data), size);
  std::vector<Message> out;
  while (!buffer_.empty()) {
    if (!startsMessage(buffer_)) {
      skipToMessageStart();
      // What is left may be the beginning of a start: it waits for the next read.
      if (!startsMessage(buffer_)) break;
    }
    const std::string_view t = buffer_;
    // Searched from where the last read left off, a little before it for a marker cut in two.
    const size_t overlap = kLineEnd.size() + kPushStart.size();
    const size_t emptyLine = t.find(kEmptyLine, scanned_ > overlap ? scanned_ - overlap : 0);
    const size_t nextStart = findStart(t, scanned_ > overlap ? scanned_ - overlap : 1, kLineEnd);
    size_t headerEnd = std::string_view::npos;
    bool blankLine = false;
    if (emptyLine != std::string_view::npos && (nextStart == std::string_view::npos || emptyLine + 2 <= nextStart)) {
      headerEnd = emptyLine + kEmptyLine.size();
      blankLine = true;
    } else if (nextStart != std::string_view::npos) {
      headerEnd = nextStart;
    }
    if (headerEnd == std::string_view::npos) {
      if (buffer_.size() > max_) {
        // What follows of it starts no message and goes as bytes outside one.
        LOG_WARN("--- RTSP --- a message of more than {} bytes dropped ---", max_);
        buffer_.clear();
        scanned_ = 0;
        break;
      }
      scanned_ = buffer_.size();
      break;
    }
    uint64_t body = 0;
    if (blankLine) {
      if (const auto v = headerValue(t.substr(0, headerEnd), "Content-Length")) body = digitsOf(*v).value_or(0);
    }
    if (body > max_ || headerEnd + body > max_) {
      LOG_WARN("--- RTSP --- a message of more than {} bytes dropped ---", max_);
      buffer_.erase(0, headerEnd);
      scanned_ = 0;
      continue;
    }
    const size_t total = headerEnd + static_cast<size_t>(body);
    if (buffer_.size() < total) {
      // The header is whole; searching resumes at its end.
      scanned_ = headerEnd - (blankLine ? kEmptyLine.size() : 0);
      break;
    }
    flushJunkCount();
    out.emplace_back(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(total));
    buffer_.erase(0, total);
    scanned_ = 0;
  }
  return out;
}

void SessionMessageReader::skipToMessageStart() {
  const size_t p = findStart(buffer_, 0, "");
  dropJunk(p != std::string::npos ? p : buffer_.size() - startPrefixTail(buffer_));
}

void SessionMessageReader::dropJunk(size_t count) {
  if (count == 0) return;
  // Line ends between messages are no news.
  const bool blank = std::all_of(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(count),
                                 [](char c) { return c == '\r' || c == '\n' || isBlank(c); });
  if (!blank) junk_ += count;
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
}

}  // namespace pivra
