/*
 * Fills a new session record with its defaults and holds the operations that go beyond one field's
 * getter or setter. The size provider waits behind its own mutex until the first sharedManager()
 * call copies it for the constructor, so one installed later does not change the shared record.
 * The texts and the address list share textMutex_, which is not recursive: code that holds it must
 * use the fields directly.
 */
#include "protocol/NetServiceInfo.h"

#include <algorithm>

#include "platform/defaults/defaults.h"
#include "platform/text/text.h"

namespace pivra {

namespace {

std::mutex& providerMutex() {
  static std::mutex m;
  return m;
}

MainScreenSizeProvider& installedProvider() {
  static MainScreenSizeProvider p;
  return p;
}

}  // namespace

void NetServiceInfo::setMainScreenSizeProvider(MainScreenSizeProvider provider) {
  std::lock_guard<std::mutex> lock(providerMutex());
  installedProvider() = std::move(provider);
}

NetServiceInfo& NetServiceInfo::sharedManager() {
  // A function-local static is initialised once even under concurrent first calls; the
  // instance is leaked on purpose so late users during exit still find it.
  static NetServiceInfo* instance = [] {
    MainScreenSizeProvider provider;
    {
      // The provider is copied out so that the lock is free again when the constructor calls it; a
      // provider that installed another one would otherwise block itself.
      std::lock_guard<std::mutex> lock(providerMutex());
      provider = installedProvider();
    }
    return new NetServiceInfo(provider);
  }();
  return *instance;
}

NetServiceInfo::NetServiceInfo(const MainScreenSizeProvider& screen) {
  setCseq(1);
  setPORT_RTSP(3056);
  setPORT_TCP(8899);
  setPORT_RTCP(38769);
  setPORT_CONTROL(38767);

  setRtspStatusType(SessionStatusNone);
  setRtspReplayStatusType(1);
  setIs_openVoice(false);

  resetFtpEndpoint();
  setOpenPath("");

  setCastLines(1);
  setCasting(false);

  ScreenSize size;
  if (screen) size = screen();
  setCastWidth(size.width);
  setCastHeight(size.height);

  setMODERATOR_CONTROL_able(false);

  // Left for another component of the same application group; nothing here reads it.
  auto& group = defaults::Defaults::group();
  group.setInteger("replaykit2RtpPort", 8899);
  group.synchronize();

  setConnectedIP({});
  setIsBase(false);
}

void NetServiceInfo::resetMODERATOR_CONTROL() {
  setSeverControltype(0);
  setControltype(0);
  setControlstatus(1);
}

void NetServiceInfo::resetFtpEndpoint() {
  std::lock_guard<std::mutex> lock(textMutex_);
  ftpIp_.clear();
  ftpPort_.clear();
  ftpName_.clear();
  ftpPass_.clear();
  ftpPath_.clear();
}

int32_t NetServiceInfo::ssrcIntValue() const {
  const auto s = ssrc();
  if (!s) return 0;
  return text::intValue(*s);
}

std::string NetServiceInfo::receiverLabel() const {
  std::lock_guard<std::mutex> lock(textMutex_);
  // Reads the fields rather than calling deviceName(), which would lock textMutex_ a second time.
  // An empty name counts as missing, and with no address either the label is empty.
  if (deviceName_ && !deviceName_->empty()) return *deviceName_;
  return serviceIP_.value_or("");
}

void NetServiceInfo::appendConnectedIP(const std::string& ip) {
  std::lock_guard<std::mutex> lock(textMutex_);
  // Duplicates are kept, so the list can hold one address several times.
  connectedIP_.push_back(ip);
}

void NetServiceInfo::removeAllConnectedIP() {
  std::lock_guard<std::mutex> lock(textMutex_);
  connectedIP_.clear();
}

bool NetServiceInfo::connectedIPContains(const std::string& ip) const {
  std::lock_guard<std::mutex> lock(textMutex_);
  return std::find(connectedIP_.begin(), connectedIP_.end(), ip) != connectedIP_.end();
}

}  // namespace pivra
