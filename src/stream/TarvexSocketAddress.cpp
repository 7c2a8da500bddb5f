// The socket: host lookup and the address records.
#include "stream/TarvexSocketInternal.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>

namespace pivra::stream {

namespace {

// The record is the raw struct, zeroed first so that its padding is defined. Port and address are
// in network order: port 80 is stored as the bytes 0 and 80.
Data loopback4(uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const auto* p = reinterpret_cast<const uint8_t*>(&a);
  return Data(p, p + sizeof(a));
}

Data loopback6(uint16_t port) {
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  a.sin6_port = htons(port);
  // in6addr_loopback is already in network order, so unlike the IPv4 constant it needs no
  // conversion.
  a.sin6_addr = in6addr_loopback;
  const auto* p = reinterpret_cast<const uint8_t*>(&a);
  return Data(p, p + sizeof(a));
}

sa_family_t familyOf(const Data& address) {
  // Data too short to hold a family gives AF_UNSPEC, which neither address check accepts.
  if (address.size() < sizeof(sa_family_t)) return AF_UNSPEC;
  sa_family_t f;
  std::memcpy(&f, address.data(), sizeof(f));
  return f;
}

}  // namespace

// getaddrinfo can block for long, so the connect path calls this on a global queue and not on the
// socket queue.
std::vector<Data> TarvexSocket::lookupHostPortError(const std::string& host, uint16_t port, SocketError* error) {
  std::vector<Data> result;
  if (host == "localhost" || host == "loopback") {
    result.push_back(loopback4(port));
    result.push_back(loopback6(port));
    return result;
  }

  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // Naming the socket type keeps the resolver from listing each address once per type.
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  addrinfo* res = nullptr;
  // Passed as the service, the number makes the resolver fill the port into each record.
  const std::string service = std::to_string(port);
  const int gai = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &res);
  if (gai != 0) {
    if (error) *error = SocketError::netdb(gai);
    return result;
  }
  // The resolver's order is kept, which matters because the connect takes the first address of
  // each family.
  for (addrinfo* ai = res; ai; ai = ai->ai_next) {
    if (ai->ai_family == AF_INET && ai->ai_addrlen >= sizeof(sockaddr_in)) {
      const auto* p = reinterpret_cast<const uint8_t*>(ai->ai_addr);
      result.emplace_back(p, p + sizeof(sockaddr_in));
    } else if (ai->ai_family == AF_INET6 && ai->ai_addrlen >= sizeof(sockaddr_in6)) {
      // The record is copied out because its port may be changed and the resolver's list is freed
      // below.
      sockaddr_in6 a6;
      std::memcpy(&a6, ai->ai_addr, sizeof(a6));
      if (a6.sin6_port == 0) a6.sin6_port = htons(port);
      const auto* p = reinterpret_cast<const uint8_t*>(&a6);
      result.emplace_back(p, p + sizeof(a6));
    }
  }
  ::freeaddrinfo(res);
  // A lookup that succeeds with no usable address must still set an error, since callers read an
  // empty result as failure.
  if (result.empty() && error) *error = SocketError::netdb(EAI_FAIL);
  return result;
}

// ---- address helpers ---------------------------------------------------------------------

bool TarvexSocket::isIPv4Address(const Data& address) {
  // The size check lets the helpers below copy a whole sockaddr_in without reading past the data.
  return address.size() >= sizeof(sockaddr_in) && familyOf(address) == AF_INET;
}

bool TarvexSocket::isIPv6Address(const Data& address) {
  return address.size() >= sizeof(sockaddr_in6) && familyOf(address) == AF_INET6;
}

std::string TarvexSocket::hostFromAddress(const Data& address) {
  char text[INET6_ADDRSTRLEN] = {};
  if (isIPv4Address(address)) {
    sockaddr_in a;
    std::memcpy(&a, address.data(), sizeof(a));
    if (::inet_ntop(AF_INET, &a.sin_addr, text, sizeof(text))) return text;
  } else if (isIPv6Address(address)) {
    sockaddr_in6 a;
    std::memcpy(&a, address.data(), sizeof(a));
    // Only the address is converted, so the scope of a link-local address does not appear in the
    // text.
    if (::inet_ntop(AF_INET6, &a.sin6_addr, text, sizeof(text))) return text;
  }
  return {};
}

uint16_t TarvexSocket::portFromAddress(const Data& address) {
  if (isIPv4Address(address)) {
    sockaddr_in a;
    std::memcpy(&a, address.data(), sizeof(a));
    return ntohs(a.sin_port);
  }
  if (isIPv6Address(address)) {
    sockaddr_in6 a;
    std::memcpy(&a, address.data(), sizeof(a));
    return ntohs(a.sin6_port);
  }
  return 0;
}

}  // namespace pivra::stream
