// FTP replies cut out of a command connection's bytes arriving in pieces of any size, and the
// values read from them (PASV address, SIZE), against the reader's bounds.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "Utils/FTPManager/FtpProtocol.h"
#include "fuzz_support.h"

using namespace pivra;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::setUp();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The first byte sets the size of the pieces the bytes arrive in (1 to 256).
  const size_t piece = size ? size_t{data[0]} + 1 : 1;
  const std::string_view bytes(reinterpret_cast<const char*>(data) + (size ? 1 : 0), size ? size - 1 : 0);
  ftp::FtpReplyReader reader;
  for (size_t at = 0; at < bytes.size(); at += piece) {
    for (const auto& reply : reader.feed(bytes.substr(at, piece))) {
      PIVRA_FUZZ_CHECK(reply.code >= 0 && reply.code <= 999);
      PIVRA_FUZZ_CHECK(!reply.lines.empty() && reply.lines.size() <= ftp::FtpReplyReader::kMaxReplyLines);
      for (const auto& line : reply.lines) PIVRA_FUZZ_CHECK(line.size() <= ftp::FtpReplyReader::kMaxLineBytes);
      reply.fullText();
      for (int64_t c = 0; c < int64_t(ftp::kFtpCommandCount); ++c) ftp::isAcceptedReply(c, reply.code);
      if (const auto pasv = ftp::parsePassiveReply(reply.text)) PIVRA_FUZZ_CHECK(pasv->port != 0);
      ftp::parseSizeReply(reply.text);
    }
  }
  // The values' readers on the raw text too (a reply's text may be anything).
  if (const auto pasv = ftp::parsePassiveReply(bytes)) PIVRA_FUZZ_CHECK(pasv->port != 0 && !pasv->host.empty());
  ftp::parseSizeReply(bytes);
  return 0;
}
