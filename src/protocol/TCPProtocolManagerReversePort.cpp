/*
 * Passes the reverse screen's calls through to a session manager, which does all the work, by way
 * of an adapter that keeps no state but a weak reference. Each call locks that reference first, so
 * the manager stays alive until the call returns.
 */
#include "protocol/TCPProtocolManagerReversePort.h"

#include "Screen/vc/reverse/ReverseSessionPort.h"
#include "protocol/TCPProtocolManager.h"

namespace pivra {

namespace {

class ManagerPort final : public reverse::ReverseSessionPort {
 public:
  explicit ManagerPort(std::weak_ptr<TCPProtocolManager> m) : m_(std::move(m)) {}
  void sendControlMessage(const reverse::Bytes& message) override {
    if (auto m = m_.lock()) m->sendControlMessage(message);
  }
  void sendControlMove(const reverse::Bytes& message) override {
    if (auto m = m_.lock()) m->sendControlMoveMessage(message);
  }
  // Once the manager is gone the block is discarded, and the caller gets no sign of it.
  void onGetBeginReverse(std::function<void(const reverse::Bytes&)> block) override {
    if (auto m = m_.lock()) m->onGetBeginReverse(std::move(block));
  }
  void severChangeEndAction(std::function<void()> block) override {
    if (auto m = m_.lock()) m->severChangeEndAction(std::move(block));
  }
  void sendEndAction() override {
    if (auto m = m_.lock()) m->sendEndAction();
  }

 private:
  // A strong pointer here would keep the manager alive for as long as the port exists.
  std::weak_ptr<TCPProtocolManager> m_;
};

}  // namespace

void installReverseSessionPort(const std::shared_ptr<TCPProtocolManager>& manager) {
  reverse::setReverseSessionPort(std::make_shared<ManagerPort>(manager));
}

}  // namespace pivra
