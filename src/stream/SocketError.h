#pragma once
// Errors the stream socket reports: its own domain, the system call failures (errno) and the
// resolver's failures.

#include <cstdint>
#include <string>

namespace pivra::stream {

inline constexpr const char* kTarvexSocketErrorDomain = "TarvexSocketErrorDomain";
inline constexpr const char* kPOSIXErrorDomain = "POSIX";
inline constexpr const char* kNetDBErrorDomain = "kCFStreamErrorDomainNetDB";

// Codes of kTarvexSocketErrorDomain. 6 exists in the numbering but is never produced.
enum class SocketErrorCode : int {
  NoError = 0,
  BadConfig = 1,
  BadParam = 2,
  ConnectTimeout = 3,
  ReadTimeout = 4,
  WriteTimeout = 5,
  ReadMaxedOut = 6,
  Closed = 7,
  Other = 8,
};

struct SocketError {
  std::string domain;
  int code = 0;
  std::string text;    // the description
  std::string reason;  // failure reason of a system call error ("Error in read() function"), else empty

  bool is(SocketErrorCode c) const { return domain == kTarvexSocketErrorDomain && code == static_cast<int>(c); }

  static SocketError own(SocketErrorCode c, std::string text);
  // errno error: the system's text for `err`, with the given failure reason.
  static SocketError posix(int err, std::string reason);
  // Resolver error: getaddrinfo's code and its text.
  static SocketError netdb(int gaiCode);
};

// Fixed descriptions of the socket's own errors.
inline constexpr const char* kConnectTimeoutText = "Attempt to connect to host timed out";
inline constexpr const char* kReadTimeoutText = "Read operation timed out";
inline constexpr const char* kWriteTimeoutText = "Write operation timed out";
inline constexpr const char* kClosedText = "Socket closed by remote peer";

}  // namespace pivra::stream
