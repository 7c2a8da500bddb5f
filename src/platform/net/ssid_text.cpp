#include "platform/net/wifi.h"

namespace pivra::net {
namespace {

constexpr const char* kReplacement = "\xEF\xBF\xBD";  // U+FFFD

bool isContinuation(uint8_t b) { return (b & 0xC0) == 0x80; }

// Length of the well-formed UTF-8 sequence at `i` (Unicode's table of well-formed byte
// sequences: no overlong forms, no surrogates, nothing above U+10FFFF), or 0.
size_t sequenceLength(const std::vector<uint8_t>& s, size_t i, size_t end) {
  const uint8_t b = s[i];
  if (b < 0x80) return 1;
  auto in = [&](size_t k, uint8_t lo, uint8_t hi) { return i + k < end && s[i + k] >= lo && s[i + k] <= hi; };
  auto cont = [&](size_t k) { return i + k < end && isContinuation(s[i + k]); };
  if (b >= 0xC2 && b <= 0xDF) return cont(1) ? 2 : 0;
  if (b == 0xE0) return in(1, 0xA0, 0xBF) && cont(2) ? 3 : 0;
  if ((b >= 0xE1 && b <= 0xEC) || b == 0xEE || b == 0xEF) return cont(1) && cont(2) ? 3 : 0;
  if (b == 0xED) return in(1, 0x80, 0x9F) && cont(2) ? 3 : 0;
  if (b == 0xF0) return in(1, 0x90, 0xBF) && cont(2) && cont(3) ? 4 : 0;
  if (b >= 0xF1 && b <= 0xF3) return cont(1) && cont(2) && cont(3) ? 4 : 0;
  if (b == 0xF4) return in(1, 0x80, 0x8F) && cont(2) && cont(3) ? 4 : 0;
  return 0;
}

}  // namespace

namespace {

// The bytes [0, end) as text to show: well-formed UTF-8 kept, every byte of an invalid sequence
// and every control character replaced by U+FFFD.
std::string shownText(const std::vector<uint8_t>& bytes, size_t end) {
  std::string out;
  out.reserve(end + 8);
  for (size_t i = 0; i < end;) {
    const size_t n = sequenceLength(bytes, i, end);
    if (n == 0) {
      out += kReplacement;
      ++i;
      continue;
    }
    const uint8_t b = bytes[i];
    // C0 controls and DEL are one byte; the C1 controls U+0080..U+009F are C2 80..C2 9F.
    const bool control = (n == 1 && (b < 0x20 || b == 0x7F)) || (n == 2 && b == 0xC2 && bytes[i + 1] <= 0x9F);
    if (control)
      out += kReplacement;
    else
      out.append(reinterpret_cast<const char*>(&bytes[i]), n);
    i += n;
  }
  return out;
}

}  // namespace

std::optional<std::string> ssidText(const std::vector<uint8_t>& bytes) {
  size_t end = bytes.size() < kMaxSsidBytes ? bytes.size() : kMaxSsidBytes;
  // Some drivers pad the name with NULs; a hidden network reports nothing but NULs.
  while (end > 0 && bytes[end - 1] == 0) --end;
  if (end == 0) return std::nullopt;
  return shownText(bytes, end);
}

std::optional<std::string> connectionNameText(std::string_view name) {
  size_t end = name.size() < kMaxConnectionNameBytes ? name.size() : kMaxConnectionNameBytes;
  // A cut inside a character would leave a broken sequence: cut before it.
  if (end < name.size())
    while (end > 0 && (static_cast<uint8_t>(name[end]) & 0xC0) == 0x80) --end;
  const std::vector<uint8_t> bytes(name.begin(), name.begin() + static_cast<std::ptrdiff_t>(end));
  const std::string shown = shownText(bytes, bytes.size());
  if (shown.find_first_not_of(' ') == std::string::npos) return std::nullopt;
  return shown;
}

}  // namespace pivra::net
