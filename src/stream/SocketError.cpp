/*
 * Builds the socket's errors in three domains, so that equal numbers from errno, the resolver and
 * the socket's own codes stay apart; only errno errors carry a reason.
 */
#include "stream/SocketError.h"

#include <netdb.h>

#include <system_error>

namespace pivra::stream {

SocketError SocketError::own(SocketErrorCode c, std::string text) {
  return SocketError{kTarvexSocketErrorDomain, static_cast<int>(c), std::move(text), {}};
}

SocketError SocketError::posix(int err, std::string reason) {
  return SocketError{kPOSIXErrorDomain, err, std::system_category().message(err), std::move(reason)};
}

SocketError SocketError::netdb(int gaiCode) {
  return SocketError{kNetDBErrorDomain, gaiCode, ::gai_strerror(gaiCode), {}};
}

}  // namespace pivra::stream
