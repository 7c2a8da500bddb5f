#pragma once
// Plugs a session manager in as the reverse screen's session port.

#include <memory>

namespace pivra {

class TCPProtocolManager;

// The reverse screen's calls go to `manager` from now on (held weakly: once it is gone they
// are dropped).
void installReverseSessionPort(const std::shared_ptr<TCPProtocolManager>& manager);

}  // namespace pivra
