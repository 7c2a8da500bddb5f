#pragma once
// The one process-wide record of the session with a receiver: where it is, what its replies
// said, the session status, side-channel ports, the request counter, the moderator-control
// answers, the FTP endpoint of a file push and the few casting facts the screens share.
//
// Many queues read and write it without holding a lock across several fields, so every single
// access is whole: numbers and flags are atomics, texts and the address list sit behind a short
// lock and are copied out. A missing text ("nil") is std::nullopt; the request texts write it as
// nothing, as they write an empty one.

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace pivra {

// Values of rtspStatusType (and byte 5 of the state packet).
enum SessionStatus : int64_t {
  SessionStatusNone = 0,
  SessionStatusConnected = 1,
  SessionStatusCasting = 2,
  SessionStatusReverse = 3,
  SessionStatusPaused = 4,
};

// Size of the main screen in points; 0 x 0 when there is none.
struct ScreenSize {
  double width = 0;
  double height = 0;
};
using MainScreenSizeProvider = std::function<ScreenSize()>;

class NetServiceInfo {
 public:
  // The one instance, made on the first call (once, also under concurrent first calls) and
  // never destroyed.
  static NetServiceInfo& sharedManager();

  // Where the cast size at creation comes from. Install before the first sharedManager()
  // (the application does it at start-up); without one the size is 0 x 0.
  static void setMainScreenSizeProvider(MainScreenSizeProvider provider);

  // Makes a record with the creation defaults. The application uses sharedManager() only;
  // tests make fresh records so every case starts from creation.
  explicit NetServiceInfo(const MainScreenSizeProvider& screen = {});
  NetServiceInfo(const NetServiceInfo&) = delete;
  NetServiceInfo& operator=(const NetServiceInfo&) = delete;

  // severControltype := 0, controltype := 0, controlstatus := 1 (withdrawn).
  void resetMODERATOR_CONTROL();

  // ftpIp, ftpPort, ftpName, ftpPass and ftpPath := "", as one access: an endpoint is only
  // ever the one the latest FILE_SETUP of this session handed out.
  void resetFtpEndpoint();

  // Takes the number of the next request and advances the counter, as one step.
  int64_t takeCseq() { return Cseq_.fetch_add(1); }

  // The SSRC as the 32-bit number the greeting, the state packet and the media header carry:
  // leading white space, optional sign, decimal digits; clamped to the int32 range; 0 when
  // nil or not a number.
  int32_t ssrcIntValue() const;

  // The receiver as messages name it: its name, else its address.
  std::string receiverLabel() const;

  // connectedIP helpers; each is one whole access to the list.
  void appendConnectedIP(const std::string& ip);
  void removeAllConnectedIP();
  bool connectedIPContains(const std::string& ip) const;

#define PIVRA_NSI_ATOMIC(Type, name, Setter, initial)                  \
 public:                                                               \
  Type name() const { return name##_.load(); }                         \
  void Setter(Type value) { name##_.store(value); }                    \
                                                                       \
 private:                                                              \
  std::atomic<Type> name##_{initial};

#define PIVRA_NSI_TEXT(Type, name, Setter)                             \
 public:                                                               \
  Type name() const {                                                  \
    std::lock_guard<std::mutex> lock(textMutex_);                      \
    return name##_;                                                    \
  }                                                                    \
  void Setter(Type value) {                                            \
    std::lock_guard<std::mutex> lock(textMutex_);                      \
    name##_ = std::move(value);                                        \
  }                                                                    \
                                                                       \
 private:                                                              \
  Type name##_{};

  using OptionalText = std::optional<std::string>;
  using TextList = std::vector<std::string>;

 private:
  mutable std::mutex textMutex_;

  // Receiver and session identity.
  PIVRA_NSI_TEXT(OptionalText, serviceIP, setServiceIP)
  PIVRA_NSI_TEXT(OptionalText, deviceName, setDeviceName)
  PIVRA_NSI_TEXT(OptionalText, wifiName, setWifiName)
  PIVRA_NSI_TEXT(OptionalText, code, setCode)
  PIVRA_NSI_TEXT(OptionalText, ssrc, setSsrc)
  PIVRA_NSI_TEXT(TextList, connectedIP, setConnectedIP)
  PIVRA_NSI_ATOMIC(int64_t, Cseq, setCseq, 0)

  // Ports (a connect uses the low 16 bits).
  PIVRA_NSI_ATOMIC(int64_t, PORT_RTSP, setPORT_RTSP, 0)
  PIVRA_NSI_ATOMIC(int64_t, PORT_TCP, setPORT_TCP, 0)
  PIVRA_NSI_ATOMIC(int64_t, PORT_RTCP, setPORT_RTCP, 0)
  PIVRA_NSI_ATOMIC(int64_t, PORT_CONTROL, setPORT_CONTROL, 0)

  // Session state and receiver flags.
  PIVRA_NSI_ATOMIC(bool, is_connectRtsp, setIs_connectRtsp, false)
  PIVRA_NSI_ATOMIC(int64_t, rtspStatusType, setRtspStatusType, 0)
  PIVRA_NSI_ATOMIC(int64_t, rtspReplayStatusType, setRtspReplayStatusType, 0)
  PIVRA_NSI_ATOMIC(bool, is_fullScreen, setIs_fullScreen, false)
  PIVRA_NSI_ATOMIC(int64_t, castLines, setCastLines, 0)
  PIVRA_NSI_ATOMIC(bool, is_openNotation, setIs_openNotation, false)
  PIVRA_NSI_ATOMIC(bool, is_openVoice, setIs_openVoice, false)
  PIVRA_NSI_ATOMIC(bool, is_openPPT, setIs_openPPT, false)
  PIVRA_NSI_ATOMIC(bool, is_openDlna, setIs_openDlna, false)
  PIVRA_NSI_ATOMIC(bool, is_openAspectRatio, setIs_openAspectRatio, false)
  PIVRA_NSI_ATOMIC(int64_t, expandByte, setExpandByte, 0)
  PIVRA_NSI_ATOMIC(bool, casting, setCasting, false)

  // Screens and cast size.
  PIVRA_NSI_TEXT(OptionalText, mainScreen, setMainScreen)
  PIVRA_NSI_TEXT(OptionalText, expandScreen, setExpandScreen)
  PIVRA_NSI_ATOMIC(double, castWidth, setCastWidth, 0.0)
  PIVRA_NSI_ATOMIC(double, castHeight, setCastHeight, 0.0)
  PIVRA_NSI_ATOMIC(double, disCastWidth, setDisCastWidth, 0.0)
  PIVRA_NSI_ATOMIC(double, disCastHeight, setDisCastHeight, 0.0)

  // Moderator control.
  PIVRA_NSI_ATOMIC(int64_t, controlstatus, setControlstatus, 0)
  PIVRA_NSI_ATOMIC(int64_t, controltype, setControltype, 0)
  PIVRA_NSI_ATOMIC(int64_t, severControltype, setSeverControltype, 0)
  PIVRA_NSI_ATOMIC(bool, MODERATOR_CONTROL_able, setMODERATOR_CONTROL_able, false)
  PIVRA_NSI_ATOMIC(int64_t, sendControltype, setSendControltype, 0)
  PIVRA_NSI_ATOMIC(int64_t, sendControlstatus, setSendControlstatus, 0)
  PIVRA_NSI_ATOMIC(bool, isBase, setIsBase, false)

  // File push.
  PIVRA_NSI_TEXT(std::string, ftpIp, setFtpIp)
  PIVRA_NSI_TEXT(std::string, ftpPort, setFtpPort)
  PIVRA_NSI_TEXT(std::string, ftpName, setFtpName)
  PIVRA_NSI_TEXT(std::string, ftpPass, setFtpPass)
  PIVRA_NSI_TEXT(std::string, ftpPath, setFtpPath)
  PIVRA_NSI_TEXT(std::string, openPath, setOpenPath)

#undef PIVRA_NSI_ATOMIC
#undef PIVRA_NSI_TEXT
};

}  // namespace pivra
