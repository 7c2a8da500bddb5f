// The dispatcher and the reply handlers. Replies are searched, not parsed: the result texts
// may appear anywhere in a reply, and each value is found between two markers. A reply value
// is everything after the first ":" of its line, so a value that holds ":" itself is kept whole.
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "Socket/RTSPSocketServeManager/TCPSocketRequest.h"
#include "platform/defaults/defaults.h"
#include "platform/log/log.h"
#include "platform/text/text.h"

namespace pivra {

namespace {

std::mutex& channelMutex() {
  static std::mutex m;
  return m;
}

std::shared_ptr<SessionChannel>& channelSlot() {
  static std::shared_ptr<SessionChannel> c;
  return c;
}

using text::before;
using text::contains;
using text::secondPiece;

constexpr std::string_view kOK = "200 OK";
constexpr std::string_view kCode = "406 Code";
constexpr std::string_view kBusy = "501";

// A reply as text. Bytes that are not UTF-8 give no text: every search then fails.
struct Reply {
  std::string text;
  bool decoded = false;
  // What goes into a log line: secrets removed.
  std::string forLog() const { return decoded ? log::redact(text) : std::string("(null)"); }
};

Reply decode(const SessionData& data) {
  Reply r;
  std::string s(data.begin(), data.end());
  if (text::isValidUtf8(s)) {
    r.text = std::move(s);
    r.decoded = true;
  }
  return r;
}

std::vector<std::string_view> lines(std::string_view t) {
  std::vector<std::string_view> out;
  size_t start = 0;
  while (true) {
    const size_t p = t.find("\r\n", start);
    if (p == std::string_view::npos) {
      out.push_back(t.substr(start));
      return out;
    }
    out.push_back(t.substr(start, p - start));
    start = p + 2;
  }
}

std::optional<std::string_view> afterColon(std::string_view line) {
  const size_t p = line.find(':');
  if (p == std::string_view::npos) return std::nullopt;
  return line.substr(p + 1);
}

// The integer value of the last line containing `key` (0 without a colon, 0 without a line).
int64_t lastLineValue(std::string_view t, std::string_view key) {
  int64_t value = 0;
  for (auto line : lines(t)) {
    if (!contains(line, key)) continue;
    const auto v = afterColon(line);
    value = v ? text::integerValue(*v) : 0;
  }
  return value;
}

int64_t statusResult(const Reply& r) { return contains(r.text, kOK) ? SessionResultSuccess : SessionResultFailed; }

void call(const SessionResultBlock& block, int64_t result) {
  if (block) block(result);
}

void handleOptions(NetServiceInfo& info, const SessionResultBlock& block, const SessionData& data) {
  const Reply r = decode(data);
  const std::string_view t = r.text;

  int64_t result;
  if (contains(t, kOK)) {
    result = SessionResultSuccess;
    LOG_INFO("--- Optiont连接成功 ---");
  } else if (contains(t, kCode)) {
    result = SessionResultCodeWrong;
    LOG_INFO("--- Optiont投屏码错误 ---");
  } else if (contains(t, kBusy)) {
    result = SessionResultBusy;
    LOG_INFO("--- Optiont服务器繁忙 ---");
  } else {
    result = SessionResultFailed;
    LOG_INFO("--- Optiont连接失败 ---");
  }

  // The values are stored before the completion runs: on success the session manager starts
  // the heartbeat and the RTCP channel at once, and their first messages carry this SSRC.
  if (contains(t, "IsBase:")) {
    const auto flag = before(*secondPiece(t, "IsBase:"), "\r\ndlnarunning");
    info.setIsBase(flag ? *flag != "false" : false);
  }
  if (contains(t, "SSRC:")) {
    if (const auto ssrc = before(*secondPiece(t, "SSRC:"), "\r\nVersion:")) {
      const std::string value(*ssrc);
      info.setSsrc(value);
      auto& group = defaults::Defaults::group();
      group.setString("ReplayKit2SSRC", value);
      group.synchronize();
      LOG_INFO("--- ssrc-->{} ---", log::redact(value));
    }
  }
  if (contains(t, "Device:")) {
    if (const auto name = before(*secondPiece(t, "Device:"), "\r\n\r\n")) {
      info.setDeviceName(std::string(*name));
      LOG_INFO("--- deviceName-->{} ---", log::redact(*name));
    }
  }
  bool able = false;
  if (contains(t, "Public:")) {
    if (const auto methods = before(*secondPiece(t, "Public:"), "\r\n\r\n")) able = contains(*methods, "MODERATOR_CONTROL");
  }
  info.setMODERATOR_CONTROL_able(able);

  call(block, result);
}

void handleModeratorControl(NetServiceInfo& info, const SessionResultBlock& block, const SessionData& data) {
  const Reply r = decode(data);
  const int64_t answer = lastLineValue(r.text, "controltype");
  info.setSeverControltype(answer);
  LOG_INFO("--- ModeratorControl收到回调消息 --- {}", r.forLog());
  int64_t result;
  if (contains(r.text, kOK)) {
    result = SessionResultSuccess;
    LOG_INFO("--- ModeratorControl连接成功 ---");
  } else if (answer != 0) {
    result = SessionResultSuccess;
  } else {
    result = SessionResultFailed;
    LOG_INFO("--- ModeratorControl连接失败 ---");
  }
  call(block, result);
}

void handleAnnounce(NetServiceInfo& info, const SessionResultBlock& block, const SessionData& data) {
  const Reply r = decode(data);
  LOG_INFO("--- Announce收到回调消息 --- {}", r.forLog());
  info.setCastLines(lastLineValue(r.text, "ShowCount"));
  const int64_t result = statusResult(r);
  LOG_INFO("{}", result == SessionResultSuccess ? "--- Announce连接成功 ---" : "--- Announce连接失败 ---");
  call(block, result);
}

void handleDescribe(NetServiceInfo& info, const SessionResultBlock& block, const SessionData& data) {
  const Reply r = decode(data);
  std::string width, height;
  for (auto line : lines(r.text)) {
    const auto v = afterColon(line);
    if (contains(line, "Width")) {
      width = v ? std::string(*v) : "0.0";
    } else if (contains(line, "Height")) {
      height = v ? std::string(*v) : "0.0";
    }
  }
  // Read in single precision, kept as a double.
  info.setDisCastWidth(static_cast<double>(text::floatValue(width)));
  info.setDisCastHeight(static_cast<double>(text::floatValue(height)));
  const int64_t result = statusResult(r);
  LOG_INFO("{}", result == SessionResultSuccess ? "--- Describe连接成功 ---" : "--- Describe连接失败 ---");
  call(block, result);
}

void handleSetup(NetServiceInfo& info, const SessionResultBlock& block, const SessionData& data) {
  const Reply r = decode(data);
  LOG_INFO("--- Setup收到回调消息 --- {}", r.forLog());
  if (contains(r.text, "rtp_port=")) {
    if (const auto port = before(*secondPiece(r.text, "rtp_port="), ";rtcp_port")) {
      const int32_t value = text::intValue(*port);
      // A port the media channel cannot connect to keeps the one we have.
      if (value >= 1 && value <= 65535) {
        info.setPORT_TCP(value);
      } else {
        LOG_WARN("--- Setup rtp_port {} ignored ---", value);
      }
    }
  }
  const int64_t result = statusResult(r);
  LOG_INFO("{}", result == SessionResultSuccess ? "--- Setup连接成功 ---" : "--- Setup连接失败 ---");
  call(block, result);
}

void handleFileSetup(NetServiceInfo& info, const SessionResultBlock& block, const SessionData& data) {
  const Reply r = decode(data);
  // The reply carries the FTP password: its text is never logged.
  LOG_INFO("--- Setup收到回调消息 ---");
  const int64_t result = statusResult(r);
  // Only a granted endpoint counts, and only as a whole: a field the reply leaves out stays
  // empty (an anonymous server) instead of keeping another receiver's login.
  if (result == SessionResultSuccess) {
    info.resetFtpEndpoint();
    for (auto line : lines(r.text)) {
      const size_t colon = line.find(':');
      if (colon == std::string_view::npos) continue;
      const std::string_view key = line.substr(0, colon);
      // The receiver writes "port: 2121"; the blank after the colon is no part of the value.
      const std::string value = text::trim(line.substr(colon + 1));
      if (key == "port") info.setFtpPort(value);
      else if (key == "username") info.setFtpName(value);
      else if (key == "password") info.setFtpPass(value);
      else if (key == "currentDirectory") info.setFtpPath(value);
      // "host" is ignored: the FTP host is always the receiver itself.
    }
    info.setFtpIp(info.serviceIP().value_or(""));
  }
  LOG_INFO("{}", result == SessionResultSuccess ? "--- FileSetup连接成功 ---" : "--- FileSetup连接失败 ---");
  call(block, result);
}

void handleStatus(int64_t type, const SessionResultBlock& block, const SessionData& data) {
  const Reply r = decode(data);
  const bool ok = contains(r.text, kOK);
  switch (type) {
    case SessionRequestPlay:
      LOG_INFO("--- Play收到回调消息 ---");
      LOG_INFO("{}", ok ? "--- Play连接成功 ---" : "--- Play连接失败 ---");
      break;
    case SessionRequestTeardown:
      LOG_INFO("{}", ok ? "--- Teardown连接成功 ---" : "--- Teardown连接失败 ---");
      break;
    case SessionRequestBye:
      LOG_INFO("{}", ok ? "--- Bye连接成功 ---" : "--- Bye连接失败 ---");
      break;
    case SessionRequestFileAnnounce:
      LOG_INFO("{}", ok ? "--- 获取ftp服务器数据成功 ---" : "--- 获取ftp服务器数据失败 ---");
      break;
    case SessionRequestFilePlay:
      LOG_INFO("{}", ok ? "--- 打开ftp服务器数据文件成功 ---" : "--- 打开ftp服务器数据文件失败 ---");
      break;
    default:
      break;
  }
  call(block, ok ? SessionResultSuccess : SessionResultFailed);
}

}  // namespace

void TCPSocketRequest::setSessionChannel(std::shared_ptr<SessionChannel> channel) {
  std::lock_guard<std::mutex> lock(channelMutex());
  channelSlot() = std::move(channel);
}

std::shared_ptr<SessionChannel> TCPSocketRequest::sessionChannel() {
  std::lock_guard<std::mutex> lock(channelMutex());
  return channelSlot();
}

void TCPSocketRequest::requestSocketTypeInfoStatusType(int64_t type, NetServiceInfo& info, SessionResultBlock block) {
  if (static_cast<uint64_t>(type) > SessionRequestModeratorControlAnswer) {
    LOG_INFO("--- 回调失败 ---");
    return;
  }
  if (type == 6 || type == 13 || type == 14) {
    // No request has these numbers: send nothing and keep the counter.
    LOG_WARN("--- 回调失败 --- (request type {} has no request)", type);
    return;
  }
  const auto channel = sessionChannel();
  if (!channel) {
    LOG_ERROR("--- 回调失败 --- (no session channel for request type {})", type);
    return;
  }
  const int64_t port = info.PORT_RTSP();
  NetServiceInfo* state = &info;

  if (type == SessionRequestConnect) {
    LOG_INFO("--- 开始连接rtsp socket ---");
    channel->startConnectWithHostPortSuccess(info.serviceIP().value_or(""), port, [block](bool connected) {
      call(block, connected ? SessionResultSuccess : SessionResultConnectFailed);
      LOG_INFO("{}", connected ? "--- rtsp socket连接成功 ---" : "--- rtsp socket连接失败 ---");
    });
    return;
  }

  const int64_t n = info.takeCseq();
  const auto ip = info.serviceIP();
  const auto ssrc = info.ssrc();

  if (type == SessionRequestActive) {
    // The channel's heartbeat handling sees the reply; the current reply block stays.
    channel->sendActiveToServicePortSuccess(doActiveWithServiceIPSsrcCseq(ip, ssrc, n), port, [](const SessionData&) {});
    return;
  }

  SessionData request;
  SessionReplyBlock handler;
  switch (type) {
    case SessionRequestOptions:
      request = requestOptionWithServiceIPScreenCodeCseq(ip, info.code(), n, info);
      handler = [state, block](const SessionData& d) { handleOptions(*state, block, d); };
      break;
    case SessionRequestAnnounce:
      request = doAnnounceWithServiceIPSsrcCseq(ip, ssrc, n, info);
      handler = [state, block](const SessionData& d) { handleAnnounce(*state, block, d); };
      break;
    case SessionRequestDescribe:
      request = doDescribeWithServiceIPSsrcCseq(ip, ssrc, n);
      handler = [state, block](const SessionData& d) { handleDescribe(*state, block, d); };
      break;
    case SessionRequestSetup:
      request = doSetupWithServiceIPSsrcCseq(ip, ssrc, n);
      handler = [state, block](const SessionData& d) { handleSetup(*state, block, d); };
      break;
    case SessionRequestFileSetup:
      // The endpoint of an earlier FILE_SETUP is not this one's, whatever its reply says.
      info.resetFtpEndpoint();
      request = doFileSetupWithServiceIPSsrcCseq(ip, ssrc, n);
      handler = [state, block](const SessionData& d) { handleFileSetup(*state, block, d); };
      break;
    case SessionRequestModeratorControl:
      request = getModeratorControlSsrcCseq(ip, ssrc, n, info);
      handler = [state, block](const SessionData& d) { handleModeratorControl(*state, block, d); };
      break;
    case SessionRequestModeratorControlAnswer:
      // Whatever follows the answer is dropped until the next request, and nobody waits for
      // its reply: no time-out.
      channel->sendRequestToService(getSendModeratorControlSsrcCseq(ip, ssrc, n, info), port, n,
                                    [](const SessionData&) {}, nullptr);
      return;
    case SessionRequestPlay:
      request = doPlayWithServiceIPSsrcCseq(ip, ssrc, n);
      break;
    case SessionRequestTeardown:
      request = doTeardownWithServiceIPSsrcCseq(ip, ssrc, n);
      break;
    case SessionRequestBye:
      request = doByeWithServiceIPSsrcCseq(ip, ssrc, n);
      break;
    case SessionRequestFileAnnounce:
      request = serverInfoWithServiceIPSsrcCseq(ip, ssrc, n);
      break;
    case SessionRequestFilePlay:
      request = openFileWithServiceIPSsrcCseq(ip, ssrc, n, info);
      break;
    default:
      return;
  }
  if (!handler) handler = [type, block](const SessionData& r) { handleStatus(type, block, r); };
  // A reply that never comes fails the request as a reply without "200 OK" would, and stores
  // nothing.
  channel->sendRequestToService(request, port, n, std::move(handler), [block] { call(block, SessionResultFailed); });
}

}  // namespace pivra
