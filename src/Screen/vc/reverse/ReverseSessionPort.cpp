#include "Screen/vc/reverse/ReverseSessionPort.h"

#include <mutex>

#include "platform/log/log.h"

namespace pivra::reverse {

namespace {

class DetachedPort final : public ReverseSessionPort {
 public:
  void sendControlMessage(const Bytes&) override { LOG_WARN("reverse input dropped: no session manager"); }
  void onGetBeginReverse(std::function<void(const Bytes&)>) override {}
  void severChangeEndAction(std::function<void()>) override {}
  void sendEndAction() override { LOG_WARN("end of the reverse cast not sent: no session manager"); }
};

std::mutex portMutex;
ReverseSessionPortPtr& installedPort() {
  static ReverseSessionPortPtr port;
  return port;
}

}  // namespace

void setReverseSessionPort(ReverseSessionPortPtr port) {
  std::lock_guard lock(portMutex);
  installedPort() = std::move(port);
}

ReverseSessionPortPtr reverseSessionPort() {
  std::lock_guard lock(portMutex);
  // Also covers a port reset to null. A screen keeps the port it received at creation, so a later
  // installation reaches only new screens.
  if (!installedPort()) installedPort() = std::make_shared<DetachedPort>();
  return installedPort();
}

}  // namespace pivra::reverse
