/*
 * Makes random identifiers with libuuid and checks typed text character by character; both checks
 * share one ASCII digit test, so the locale plays no part.
 */
#include "protocol/StringUtils.h"

#include <uuid/uuid.h>

#include "platform/log/log.h"

namespace pivra {

namespace {

bool isAsciiDigit(char c) { return c >= '0' && c <= '9'; }

// One part of an address: 1-3 ASCII digits, value at most 255.
bool isAddressPart(std::string_view part) {
  // The length cap keeps the value at 999 or less, so the sum below cannot overflow.
  if (part.empty() || part.size() > 3) return false;
  int value = 0;
  for (char c : part) {
    if (!isAsciiDigit(c)) return false;
    value = value * 10 + (c - '0');
  }
  return value <= 255;
}

}  // namespace

std::string StringUtils::uuidString() {
  uuid_t id;
  uuid_generate_random(id);
  // 36 characters plus the terminating NUL.
  char out[37];
  uuid_unparse_lower(id, out);
  return std::string(out, 36);
}

bool StringUtils::verifyIPAddress(std::string_view text) {
  bool ok = true;
  int parts = 0;
  size_t start = 0;
  while (ok) {
    const size_t dot = text.find('.', start);
    const std::string_view part = text.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    ok = isAddressPart(part);
    ++parts;
    if (dot == std::string_view::npos) break;
    // After a trailing dot this equals the text's size, still valid for substr: "1.2.3." yields an
    // empty fourth part, which is refused.
    start = dot + 1;
  }
  ok = ok && parts == 4;
  LOG_INFO("IP校验 {} {}", log::redact(text), ok ? "YES" : "NO");
  return ok;
}

bool StringUtils::isDigitalAndPoint(std::string_view text) {
  if (text.empty()) return false;
  for (char c : text) {
    // Order and count go unchecked: ".." passes.
    if (!isAsciiDigit(c) && c != '.') return false;
  }
  return true;
}

}  // namespace pivra
