/*
 * Turns typed casting codes into IPv4 addresses and addresses into codes, keeping no state between
 * calls. Decoding branches on the length: six digits supply the last two octets and the Wi-Fi
 * address callback the first two, while eight characters go from radix 25 to a number, to
 * hexadecimal text, through the marker check and out as dotted text. Encoding starts from the
 * parsed 32-bit address. A code that cannot be decoded gives "", an address that cannot be parsed
 * gives nullopt.
 */
#include "Utils/NetService/CastingCode.h"

#include <arpa/inet.h>

#include <algorithm>
#include <vector>

#include "platform/text/text.h"

namespace pivra::castingcode {
namespace {

// Next code point of a UTF-8 text; invalid bytes come out one at a time as U+FFFD.
char32_t nextCodePoint(std::string_view s, size_t& i) {
  const auto b = static_cast<unsigned char>(s[i]);
  size_t len = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 0;
  // A stray continuation byte, or a sequence cut off by the end of the text, uses up just one
  // byte, so the caller's loop still moves forward.
  if (len == 0 || i + len > s.size()) {
    ++i;
    return 0xFFFD;
  }
  char32_t cp = len == 1 ? b : len == 2 ? (b & 0x1F) : len == 3 ? (b & 0x0F) : (b & 0x07);
  for (size_t k = 1; k < len; ++k) {
    const auto c = static_cast<unsigned char>(s[i + k]);
    if ((c >> 6) != 0x2) {
      ++i;
      return 0xFFFD;
    }
    cp = (cp << 6) | (c & 0x3F);
  }
  i += len;
  return cp;
}

// Marks that join the character before them into one composed character.
bool isCombiningMark(char32_t c) {
  return (c >= 0x0300 && c <= 0x036F) || (c >= 0x1AB0 && c <= 0x1AFF) || (c >= 0x1DC0 && c <= 0x1DFF) ||
         (c >= 0x20D0 && c <= 0x20FF) || (c >= 0xFE20 && c <= 0xFE2F) || c == 0x200D ||
         (c >= 0xFE00 && c <= 0xFE0F);
}

int digitOf(char32_t c) {
  if (c >= 'a' && c <= 'z') c = c - 'a' + 'A';
  // Must come before the cast to char: U+0141 cut to one byte would be 0x41 and pass for 'A'.
  if (c > 0x7F) return -1;
  auto pos = kAlphabet.find(static_cast<char>(c));
  return pos == std::string_view::npos ? -1 : static_cast<int>(pos);
}

std::vector<std::string> splitAtDots(std::string_view s) {
  std::vector<std::string> parts;
  size_t start = 0;
  for (;;) {
    size_t dot = s.find('.', start);
    parts.emplace_back(s.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (dot == std::string_view::npos) return parts;
    start = dot + 1;
  }
}

std::optional<uint32_t> parseIPv4(std::string_view address) {
  in_addr a{};
  if (inet_pton(AF_INET, std::string(address).c_str(), &a) != 1) return std::nullopt;
  return ntohl(a.s_addr);
}

std::string dotted(uint32_t v) {
  return std::to_string(v >> 24) + "." + std::to_string((v >> 16) & 0xFF) + "." + std::to_string((v >> 8) & 0xFF) +
         "." + std::to_string(v & 0xFF);
}

}  // namespace

std::string analysisCode6BitToIp(std::string_view code, const WifiAddressSource& wifiAddress) {
  const size_t length = text::utf16Length(code);
  if (length == 8) return Code8ToIP(code);
  if (length != 6) return "";
  // Exactly six ASCII digits: a sign, a space or any other character is no code.
  if (code.size() != 6 || !std::all_of(code.begin(), code.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return "";
  // "012034" gives 12034, so third is 12 and fourth is 34; "256001" fails the range check below.
  const int number = text::intValue(code);
  const int third = number / 1000;
  const int fourth = number % 1000;
  if (third > 255 || fourth > 255) return "";
  const std::optional<std::string> wifi = wifiAddress ? wifiAddress() : std::nullopt;
  if (!wifi || wifi->empty()) return "";
  const auto parts = splitAtDots(*wifi);
  if (parts.size() < 3) return "";
  return parts[0] + "." + parts[1] + "." + std::to_string(third) + "." + std::to_string(fourth);
}

std::string Code8ToIP(std::string_view code) {
  std::string rest;
  rest.reserve(code.size());
  for (char c : code)
    if (c != kFiller && c != kFiller - 'A' + 'a') rest.push_back(c);
  const std::string hex = x25To16(rest);
  // Also catches the "" of an overflow. Past this check exactly eight hex digits remain, so stoull
  // cannot throw and the value fits 32 bits.
  if (hex.size() != 9 || hex[0] != kMarker) return "";
  const uint64_t value = std::stoull(hex.substr(1), nullptr, 16);
  return dotted(static_cast<uint32_t>(value & 0xFFFFFFFFu));
}

std::string x25To16(std::string_view letters) {
  uint64_t value = 0;
  size_t i = 0;
  while (i < letters.size()) {
    const char32_t cp = nextCodePoint(letters, i);
    bool composed = false;
    // Takes in the marks that follow, so that an A with U+0301 after it is skipped as one foreign
    // character and not read as digit 0.
    while (i < letters.size()) {
      size_t j = i;
      if (!isCombiningMark(nextCodePoint(letters, j))) break;
      composed = true;
      i = j;
    }
    const int digit = composed ? -1 : digitOf(cp);
    if (digit < 0) continue;
    // Tested before multiplying, because unsigned arithmetic would wrap unnoticed.
    if (value > (UINT64_MAX - static_cast<uint64_t>(digit)) / kRadix) return "";
    value = value * kRadix + static_cast<uint64_t>(digit);
  }
  return getHexByDecimal(value);
}

std::string getHexByDecimal(uint64_t value) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string out;
  do {
    out.push_back(kDigits[value & 0xF]);
    value >>= 4;
  } while (value);
  std::reverse(out.begin(), out.end());
  return out;
}

std::optional<std::string> code6ForAddress(std::string_view address) {
  const auto v = parseIPv4(address);
  if (!v) return std::nullopt;
  // At most 255255, so the text has no more than six digits and 6 - s.size() below cannot wrap.
  const unsigned number = ((*v >> 8) & 0xFF) * 1000 + (*v & 0xFF);
  std::string s = std::to_string(number);
  return std::string(6 - s.size(), '0') + s;
}

std::optional<std::string> code8ForAddress(std::string_view address) {
  const auto v = parseIPv4(address);
  if (!v) return std::nullopt;
  return code8ForAddress(*v);
}

std::string code8ForAddress(uint32_t address) {
  uint64_t value = (uint64_t{1} << 32) + address;
  std::string out;
  while (value) {
    out.push_back(kAlphabet[value % kRadix]);
    value /= kRadix;
  }
  std::reverse(out.begin(), out.end());
  out.append(8 - out.size(), kFiller);
  return out;
}

}  // namespace pivra::castingcode
