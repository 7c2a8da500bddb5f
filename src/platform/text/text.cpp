#include "platform/text/text.h"

#include <charconv>
#include <cmath>
#include <limits>

namespace pivra::text {
namespace {

// One decoded UTF-8 sequence: its byte length and its UTF-16 length. Invalid bytes (stray
// continuation bytes, overlong forms, surrogates, values past U+10FFFF, truncated sequences)
// are taken one byte at a time, each counting as one unit like U+FFFD.
struct Step {
  size_t bytes;
  size_t units;
};

Step decode(std::string_view s, size_t i) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) return {1, 1};
  size_t len;
  uint32_t cp;
  uint32_t min;
  if ((b0 & 0xE0) == 0xC0) {
    len = 2; cp = b0 & 0x1F; min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    len = 3; cp = b0 & 0x0F; min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    len = 4; cp = b0 & 0x07; min = 0x10000;
  } else {
    return {1, 1};
  }
  if (i + len > s.size()) return {1, 1};
  for (size_t k = 1; k < len; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) return {1, 1};
    cp = (cp << 6) | (b & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return {1, 1};
  return {len, cp >= 0x10000 ? size_t{2} : size_t{1}};
}

bool isSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Where a number starts: past leading white space and one optional sign.
size_t skipSpaceAndSign(std::string_view s, bool& negative) {
  size_t i = 0;
  while (i < s.size() && isSpace(s[i])) ++i;
  negative = false;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
    negative = s[i] == '-';
    ++i;
  }
  return i;
}

// Leading white space, optional sign, digits; the magnitude saturates at `limit` (+1 for the
// negative side is handled by the caller through the clamp).
template <typename T>
T readInteger(std::string_view s) {
  bool negative = false;
  size_t i = skipSpaceAndSign(s, negative);
  // Accumulate as a negative number so the minimum is reachable without overflow.
  constexpr T lo = std::numeric_limits<T>::min();
  constexpr T hi = std::numeric_limits<T>::max();
  T acc = 0;
  bool saturated = false;
  for (; i < s.size() && isDigit(s[i]); ++i) {
    if (saturated) continue;
    const T d = static_cast<T>(s[i] - '0');
    if (acc < (lo + d) / 10) {
      saturated = true;
      continue;
    }
    acc = static_cast<T>(acc * 10 - d);
  }
  if (negative) return saturated ? lo : acc;
  if (saturated || acc < -hi) return hi;
  return static_cast<T>(-acc);
}

// Leading white space, optional sign, digits with an optional fraction, an optional exponent.
// Parsed without the C locale functions, so a locale with a decimal comma changes nothing.
template <typename F>
F readFloat(std::string_view s) {
  bool negative = false;
  size_t i = skipSpaceAndSign(s, negative);
  const size_t start = i;
  size_t intDigits = 0, fracDigits = 0;
  while (i < s.size() && isDigit(s[i])) { ++i; ++intDigits; }
  if (i < s.size() && s[i] == '.') {
    size_t j = i + 1;
    while (j < s.size() && isDigit(s[j])) { ++j; ++fracDigits; }
    if (intDigits + fracDigits > 0) i = j;
  }
  if (intDigits + fracDigits == 0) return F(0);
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    size_t j = i + 1;
    if (j < s.size() && (s[j] == '+' || s[j] == '-')) ++j;
    if (j < s.size() && isDigit(s[j])) {
      while (j < s.size() && isDigit(s[j])) ++j;
      i = j;
    }
  }
  const char* first = s.data() + start;
  const char* last = s.data() + i;
  F value = 0;
  auto [ptr, ec] = std::from_chars(first, last, value, std::chars_format::general);
  if (ec == std::errc::result_out_of_range) {
    // Decide between overflow and underflow from the mantissa's first significant digit
    // and the exponent.
    std::string_view num(first, static_cast<size_t>(last - first));
    long exp10 = 0;
    size_t e = num.find_first_of("eE");
    std::string_view mant = num.substr(0, e);
    if (e != std::string_view::npos) {
      std::string_view ex = num.substr(e + 1);
      bool en = !ex.empty() && ex[0] == '-';
      if (!ex.empty() && (ex[0] == '-' || ex[0] == '+')) ex.remove_prefix(1);
      long v = 0;
      for (char c : ex) { v = v > 100000 ? v : v * 10 + (c - '0'); }
      exp10 = en ? -v : v;
    }
    const size_t dot = mant.find('.');
    const std::string_view ip = mant.substr(0, dot);
    const size_t nz = ip.find_first_not_of('0');
    const long magnitude = nz == std::string_view::npos ? -1 : static_cast<long>(ip.size() - nz);
    value = (magnitude + exp10 > 0) ? std::numeric_limits<F>::infinity() : F(0);
  } else if (ec != std::errc()) {
    value = 0;
  }
  return negative ? -value : value;
}

}  // namespace

size_t utf16Length(std::string_view utf8) {
  size_t units = 0;
  for (size_t i = 0; i < utf8.size();) {
    const Step st = decode(utf8, i);
    units += st.units;
    i += st.bytes;
  }
  return units;
}

std::string utf16Prefix(std::string_view utf8, size_t units) {
  size_t used = 0;
  size_t i = 0;
  while (i < utf8.size()) {
    const Step st = decode(utf8, i);
    if (used + st.units > units) break;
    used += st.units;
    i += st.bytes;
  }
  return std::string(utf8.substr(0, i));
}

bool isValidUtf8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    const Step st = decode(s, i);
    // A non-ASCII byte taken alone is an invalid one.
    if (st.bytes == 1 && static_cast<unsigned char>(s[i]) >= 0x80) return false;
    i += st.bytes;
  }
  return true;
}

int32_t intValue(std::string_view s) { return readInteger<int32_t>(s); }
int64_t integerValue(std::string_view s) { return readInteger<int64_t>(s); }
float floatValue(std::string_view s) { return readFloat<float>(s); }
double doubleValue(std::string_view s) { return readFloat<double>(s); }

namespace {
bool isControlOrSpace(char c) {
  const auto u = static_cast<unsigned char>(c);
  return u <= 0x20 || u == 0x7F;
}
}  // namespace

std::string trim(std::string_view s) {
  size_t b = 0, e = s.size();
  while (b < e && isControlOrSpace(s[b])) ++b;
  while (e > b && isControlOrSpace(s[e - 1])) --e;
  return std::string(s.substr(b, e - b));
}

std::string stripControlCharacters(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7F) continue;
    out.push_back(c);
  }
  return out;
}

std::string percentEncodePath(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    const bool unreserved = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                            c == '.' || c == '_' || c == '~';
    if (unreserved || c == '/') {
      out.push_back(ch);
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xF]);
    }
  }
  return out;
}

}  // namespace pivra::text
