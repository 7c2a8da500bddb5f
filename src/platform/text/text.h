#pragma once
// Text helpers for counts and cuts made in UTF-16 code units, and number readers in the
// manner of intValue / integerValue / floatValue / doubleValue: leading white space skipped,
// an optional sign, digits; nothing readable gives 0; never throw.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace pivra::text {

// UTF-16 code units of a UTF-8 text (invalid bytes count as one unit each, as U+FFFD).
size_t utf16Length(std::string_view utf8);
// The longest prefix of at most `units` UTF-16 code units that never splits a surrogate pair
// (nor a UTF-8 sequence).
std::string utf16Prefix(std::string_view utf8, size_t units);

int32_t intValue(std::string_view s);       // clamped to the int32 range
int64_t integerValue(std::string_view s);   // clamped to the int64 range
float floatValue(std::string_view s);
double doubleValue(std::string_view s);

// White space and control characters removed from both ends.
std::string trim(std::string_view s);
// CR, LF and every other C0 control character (and DEL) removed, so a value placed into a
// line-based request cannot start a line of its own.
std::string stripControlCharacters(std::string_view s);

}  // namespace pivra::text
