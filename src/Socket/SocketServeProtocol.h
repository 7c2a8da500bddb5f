#pragma once
// What every socket manager offers (the session, RTCP, media, control and live channels).
// Each manager also has a class operation `sharedInstance()` returning its one instance; a
// static cannot be part of this interface, so it is a convention, not a virtual.

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace pivra {

using SocketData = std::vector<uint8_t>;
// Gets whether the connection came up.
using SocketConnectBlock = std::function<void(bool)>;
// Gets bytes read (what a manager does with it is its own: reply block, read handler...).
using SocketDataBlock = std::function<void(const SocketData&)>;

class SocketServeProtocol {
 public:
  virtual ~SocketServeProtocol() = default;

  // Connects to host and port; the block learns whether the connection came up (managers
  // that reconnect run it again after each reconnect, as each one says).
  virtual void startConnectWithHostPortSuccess(const std::string& host, int64_t port, SocketConnectBlock success) = 0;
  // Writes the bytes as they are.
  virtual void writeToTCPWithData(const SocketData& data) = 0;
  // Writes a message whose answer goes to the block.
  virtual void sendMessageToServicePortSuccess(const SocketData& data, int64_t port, SocketDataBlock success) = 0;
  virtual bool isDisConnect() = 0;
  // Closes the socket (closed when the call returns).
  virtual void disconnect() = 0;
  // Ends the manager's timers and closes the socket.
  virtual void stop() = 0;
};

}  // namespace pivra
