#pragma once
// The server path the client is given: host, ":", port, then "/" and the directories and the
// file name, optionally behind "ftp://" and with percent escapes ("10.0.0.2:2121/share/a%20b.pdf").

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/text/text.h"

namespace pivra::ftp {

// Percent escapes decoded; nothing when an escape is malformed or the result is not UTF-8.
std::optional<std::string> percentDecode(std::string_view text);
// Every byte but the unreserved ones (letters, digits, "-._~") and "/" as a percent escape, so
// percentDecode gives the text back exactly.
using text::percentEncodePath;

struct FtpServerPath {
  std::string decoded;   // the whole path, decoded, without a user part
  std::string host;      // text before the first ":" of the first piece
  uint16_t port = 0;     // text after the last ":" of the first piece
  std::string diskPath;  // between the first piece and the file name: begins and ends with "/"
  std::string fileName;  // the last piece
};

// Splits a server path. A user part ("user:password@") before the host is dropped from every
// field. Nothing when the path does not decode, has no host, no port 1-65535 in digits or no
// file name.
std::optional<FtpServerPath> splitServerPath(std::string_view serversPath);

}  // namespace pivra::ftp
