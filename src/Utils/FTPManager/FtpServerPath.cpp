/*
 * Takes a server path apart into host, port, directory and file name. splitServerPath() decodes
 * the whole text first and then cuts it with views into the decoded string, copying the pieces
 * into the result only after every check has passed.
 */
#include "Utils/FTPManager/FtpServerPath.h"

#include "platform/text/text.h"

namespace pivra::ftp {

namespace {

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Only `s` is folded to lower case, so the prefix must be given in lower case.
bool startsWithNoCase(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    char c = s[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != prefix[i]) return false;
  }
  return true;
}

}  // namespace

std::optional<std::string> percentDecode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out.push_back(text[i]);
      continue;
    }
    if (i + 2 >= text.size()) return std::nullopt;
    const int hi = hexValue(text[i + 1]);
    const int lo = hexValue(text[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<char>(hi * 16 + lo));
    // Skips the two hex digits, so decoded output is not decoded again: "%2541" becomes "%41", not
    // "A".
    i += 2;
  }
  // Checked on the whole result, because one character may span several escapes, as in "%C3%A9".
  if (!text::isValidUtf8(out)) return std::nullopt;
  return out;
}

std::optional<FtpServerPath> splitServerPath(std::string_view serversPath) {
  auto decoded = percentDecode(serversPath);
  if (!decoded) return std::nullopt;
  std::string_view rest(*decoded);
  const bool scheme = startsWithNoCase(rest, "ftp://");
  if (scheme) rest.remove_prefix(6);

  size_t firstSlash = rest.find('/');
  if (firstSlash == std::string_view::npos) return std::nullopt;
  std::string_view first = rest.substr(0, firstSlash);
  // A user part has no business in the path; it is never kept, logged or connected with.
  std::string_view afterUser = rest;
  if (const size_t at = first.rfind('@'); at != std::string_view::npos) {
    afterUser = rest.substr(at + 1);
    first = first.substr(at + 1);
    firstSlash -= at + 1;
  }

  const size_t colon = first.find(':');
  const size_t lastColon = first.rfind(':');
  if (colon == std::string_view::npos || colon == 0) return std::nullopt;
  const std::string_view portText = first.substr(lastColon + 1);
  // Five digits at most, so the sum below cannot overflow before the range check.
  if (portText.empty() || portText.size() > 5) return std::nullopt;
  uint32_t port = 0;
  for (char c : portText) {
    if (c < '0' || c > '9') return std::nullopt;
    port = port * 10 + static_cast<uint32_t>(c - '0');
  }
  if (port < 1 || port > 65535) return std::nullopt;

  // Always found, since the slash that ended the first piece is still in afterUser; when it is the
  // only one, diskPath is "/".
  const size_t lastSlash = afterUser.rfind('/');
  const std::string_view fileName = afterUser.substr(lastSlash + 1);
  if (fileName.empty()) return std::nullopt;

  FtpServerPath p;
  p.decoded = (scheme ? std::string(decoded->substr(0, 6)) : std::string()) + std::string(afterUser);
  p.host = std::string(first.substr(0, colon));
  p.port = static_cast<uint16_t>(port);
  p.diskPath = std::string(afterUser.substr(firstSlash, lastSlash + 1 - firstSlash));
  p.fileName = std::string(fileName);
  return p;
}

}  // namespace pivra::ftp
