#pragma once
// Text helpers for counts and cuts made in UTF-16 code units, and number readers in the
// manner of intValue / integerValue / floatValue / doubleValue: leading white space skipped,
// an optional sign, digits; nothing readable gives 0; never throw.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace pivra::text {

// UTF-16 code units of a UTF-8 text (invalid bytes count as one unit each, as U+FFFD).
size_t utf16Length(std::string_view utf8);
// The longest prefix of at most `units` UTF-16 code units that never splits a surrogate pair
// (nor a UTF-8 sequence).
std::string utf16Prefix(std::string_view utf8, size_t units);
// Strict UTF-8: no overlong forms, no encoded surrogates, nothing above U+10FFFF, no
// truncated sequence.
bool isValidUtf8(std::string_view s);

int32_t intValue(std::string_view s);       // clamped to the int32 range
int64_t integerValue(std::string_view s);   // clamped to the int64 range
float floatValue(std::string_view s);
double doubleValue(std::string_view s);

// White space and control characters removed from both ends.
std::string trim(std::string_view s);
// CR, LF and every other C0 control character (and DEL) removed, so a value placed into a
// line-based request cannot start a line of its own.
std::string stripControlCharacters(std::string_view s);

// Every byte but the unreserved ones (letters, digits, "-._~") and "/" as a percent escape
// (upper-case hex), for a path inside a URL.
std::string percentEncodePath(std::string_view text);

// Searching a reply text rather than parsing it.
inline bool contains(std::string_view t, std::string_view x) { return t.find(x) != std::string_view::npos; }
// The text between the first and the second occurrence of `x` (or the end); nothing when `x`
// does not occur.
inline std::optional<std::string_view> secondPiece(std::string_view t, std::string_view x) {
  const size_t p = t.find(x);
  if (p == std::string_view::npos) return std::nullopt;
  const size_t start = p + x.size();
  const size_t next = t.find(x, start);
  return t.substr(start, next == std::string_view::npos ? std::string_view::npos : next - start);
}
// The text before the first occurrence of `y`; nothing when `y` does not occur.
inline std::optional<std::string_view> before(std::string_view t, std::string_view y) {
  const size_t p = t.find(y);
  if (p == std::string_view::npos) return std::nullopt;
  return t.substr(0, p);
}

}  // namespace pivra::text
