// The request texts. Line ends are not uniform (some requests end in CR LF CR, some in
// CR LF CR LF CR) and there is no blank line before a body; receivers expect exactly this.
#include "Socket/RTSPSocketServeManager/TCPSocketRequest.h"

#include <cstdio>
#include <mutex>

#include "Socket/RTSPSocketServeManager/ComputerName.h"
#include "pivra_version.h"
#include "platform/defaults/defaults.h"
#include "platform/defaults/setting_keys.h"
#include "platform/log/log.h"
#include "platform/text/text.h"
#include "protocol/StringUtils.h"

namespace pivra {

namespace {

// A function-local static is built on first use, so a provider may be set even while other statics
// are being initialised.
std::mutex& nameMutex() {
  static std::mutex m;
  return m;
}

// To be touched only with nameMutex() held.
std::function<std::string()>& nameProvider() {
  static std::function<std::string()> p;
  return p;
}

// A text as it goes into a request: a missing one is written as nothing (never as a word the
// receiver would take for a value), and control characters never reach the wire.
std::string field(const TCPSocketRequest::Text& t) { return t ? text::stripControlCharacters(*t) : std::string(); }

// The request line and the Cseq line that the requests share; OPTIONS writes the same two lines
// itself. The result ends after one CR LF, so the caller can add further header lines directly and
// must supply the ending.
std::string head(const char* method, const TCPSocketRequest::Text& serviceIP, int64_t cseq) {
  std::string s = method;
  s += " qrtsp://";
  s += field(serviceIP);
  s += " QRTSP/2.0\r\n";
  s += "Cseq: " + std::to_string(cseq) + "\r\n";
  return s;
}

// Copies the text byte for byte, without a terminating zero.
SessionData bytes(const std::string& s) { return SessionData(s.begin(), s.end()); }

// Rounds to a whole number and prints no decimal point or exponent: 1919.6 becomes "1920". Text
// too long for the buffer is cut by snprintf, not written past it.
std::string wholeNumber(double v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.0f", v);
  return buf;
}

// The requests that end with the SSRC text and CR LF CR.
SessionData ssrcOnly(const char* method, const TCPSocketRequest::Text& serviceIP, const TCPSocketRequest::Text& ssrc,
                     int64_t cseq) {
  // A missing SSRC still leaves the line in place with an empty value. The ending is CR LF CR, one
  // CR LF shorter than that of ssrcLine(), so the two are not interchangeable.
  return bytes(head(method, serviceIP, cseq) + "SSRC: " + field(ssrc) + "\r\n\r");
}

// The requests with an SSRC line and then CR LF CR.
SessionData ssrcLine(const char* method, const TCPSocketRequest::Text& serviceIP, const TCPSocketRequest::Text& ssrc,
                     int64_t cseq) {
  // The first CR LF closes the SSRC line; the ending of its own follows, which gives CR LF CR LF
  // CR on the wire.
  return bytes(head(method, serviceIP, cseq) + "SSRC: " + field(ssrc) + "\r\n" + "\r\n\r");
}

void logRequest(const char* what, const SessionData& d) {
  // The view only borrows the bytes of `d`. The request passes through log::redact before it is
  // logged, so a new request should be logged through here as well.
  LOG_INFO("--- {}-->{} ---", what, log::redact(std::string_view(reinterpret_cast<const char*>(d.data()), d.size())));
}

}  // namespace

void TCPSocketRequest::setComputerNameProvider(std::function<std::string()> provider) {
  std::lock_guard<std::mutex> lock(nameMutex());
  nameProvider() = std::move(provider);
}

// A stored device name wins over the provider, and the provider over hostPrettyName(). The test is
// for a stored value being present, so a stored empty name is used as it is.
std::string TCPSocketRequest::computerName() {
  std::string name;
  if (auto stored = defaults::Defaults::standard().stringForKey(defaults::kDeviceNameKey)) {
    name = *stored;
  } else {
    std::function<std::string()> provider;
    {
      std::lock_guard<std::mutex> lock(nameMutex());
      // Copied under the lock and called after it is released: a slow provider blocks nobody, and
      // one that calls setComputerNameProvider() does not deadlock.
      provider = nameProvider();
    }
    name = provider ? provider() : hostPrettyName();
  }
  return nameAsSent(name);
}

std::string TCPSocketRequest::nameAsSent(std::string_view name) {
  // Stripping comes before cutting, so removed characters do not use up the 20 UTF-16 units: 20
  // letters with two control characters among them keep all 20 letters.
  return text::utf16Prefix(text::stripControlCharacters(name), 20);
}

// Builds the body before the header lines, because Content-Length needs the finished body. The
// name is read once, so the Model and From lines agree even if the setting changes meanwhile.
SessionData TCPSocketRequest::requestOptionWithServiceIPScreenCodeCseq(const Text& serviceIP, const Text& screenCode,
                                                                       int64_t cseq, const NetServiceInfo& info) {
  const std::string name = computerName();
  const std::string code = screenCode ? text::stripControlCharacters(*screenCode) : std::string();

  std::string body;
  body += "Version: ";
  body += "sender v20210311";
  body += "\r\n";
  body += "Os: macospivra";
  body += PIVRA_VERSION_TEXT;
  body += "\r\n";
  body += "Model: " + name + "\r\n";
  body += "uuid: " + StringUtils::uuidString() + "\r\n";
  // Tested after stripping, so a code made of control characters alone counts as none and the From
  // line is sent instead. Either branch closes the body with CR LF CR, and nothing is added after
  // the body later.
  if (!code.empty()) {
    body += "Code: " + code + "\r\n\r";
  } else {
    body += "From: " + name + "\r\n\r";
  }

  std::string s = "OPTIONS ";
  s += "qrtsp://" + field(serviceIP) + " QRTSP/2.0\r\n";
  s += "Cseq: " + std::to_string(cseq) + "\r\n";
  // The SSRC goes only to a receiver that accepted this sender before.
  const auto ssrc = info.ssrc();
  const std::string ssrcText = ssrc ? text::stripControlCharacters(*ssrc) : std::string();
  // serviceIP is checked before it is dereferenced. Unlike the other requests, which write an
  // empty SSRC line, this one leaves the line out when there is no SSRC to send.
  if (!ssrcText.empty() && serviceIP && info.connectedIPContains(*serviceIP)) {
    s += "SSRC: " + ssrcText + "\r\n";
  }
  // Counted in UTF-16 units, as the receiver counts.
  s += "Content-Length: " + std::to_string(text::utf16Length(body)) + "\r\n";
  s += "Public:ACTIVE,MODERATOR_CONTROL,ANNOUNCE,DESCRIBE,SETUP,PLAY,BYE,TEARDOWN,FILE_ANNOUNCE,FILE_SETUP,FILE_PLAY\r\n";
  s += "Content-Type: application/sdp\r\n";
  // The body follows the Content-Type line directly. Its closing CR LF CR is part of the counted
  // length: a body of just "Code: 1234" and that ending would count 13.
  s += body;

  SessionData d = bytes(s);
  logRequest("开始连接Option", d);
  return d;
}

// Asks with sender=0 and takes the type from controltype(); the counterpart below sends sender=1
// and sendControltype(). These fields are written with "=" and no blank, unlike the "Name: value"
// lines above them.
SessionData TCPSocketRequest::getModeratorControlSsrcCseq(const Text& serviceIP, const Text& ssrc, int64_t cseq,
                                                          const NetServiceInfo& info) {
  std::string s = head("MODERATOR_CONTROL", serviceIP, cseq);
  s += "SSRC: " + field(ssrc) + "\r\n";
  s += "sender=0\r\n";
  s += "controlstatus=" + std::to_string(info.controlstatus()) + "\r\n";
  s += "controltype=" + std::to_string(info.controltype()) + "\r\n\r";
  SessionData d = bytes(s);
  logRequest("开始请求ModeratorControl", d);
  return d;
}

// Differs from getModeratorControlSsrcCseq() in the sender value and in the source of controltype;
// controlstatus comes from the same getter in both. A change to the line layout has to be made in
// both.
SessionData TCPSocketRequest::getSendModeratorControlSsrcCseq(const Text& serviceIP, const Text& ssrc, int64_t cseq,
                                                              const NetServiceInfo& info) {
  std::string s = head("MODERATOR_CONTROL", serviceIP, cseq);
  s += "SSRC: " + field(ssrc) + "\r\n";
  s += "sender=1\r\n";
  s += "controlstatus=" + std::to_string(info.controlstatus()) + "\r\n";
  s += "controltype=" + std::to_string(info.sendControltype()) + "\r\n\r";
  SessionData d = bytes(s);
  logRequest("开始回复ModeratorControl", d);
  return d;
}

// The last line carries no line end: doAnnounceWithServiceIPSsrcCseq() counts this text as it
// stands and adds the ending itself. A CR LF added here would change both the length and the bytes
// sent.
std::string TCPSocketRequest::getAnnounceInfo(const NetServiceInfo& info) {
  std::string body;
  body += "m=video 0 QRTP/AVP 116\r\n";
  body += "Width=integer:" + wholeNumber(info.castWidth()) + "\r\n";
  body += "Height=integer:" + wholeNumber(info.castHeight()) + "\r\n";
  body += "Mimetype=string:\"video/avc\"\r\n";
  body += "Framerate=integer:30\r\n";
  body += "AudioOn=integer:1";
  return body;
}

SessionData TCPSocketRequest::doAnnounceWithServiceIPSsrcCseq(const Text& serviceIP, const Text& ssrc, int64_t cseq,
                                                              const NetServiceInfo& info) {
  const std::string body = getAnnounceInfo(info);
  std::string s = head("ANNOUNCE", serviceIP, cseq);
  s += "SSRC: " + field(ssrc) + "\r\n";
  // Counted in UTF-16 units over the body alone; the CR LF CR appended below is not included,
  // whereas in OPTIONS the ending belongs to the body and is counted.
  s += "Content-Length: " + std::to_string(text::utf16Length(body)) + "\r\nContent-Type: application/sdp\r\n";
  s += body;
  s += "\r\n\r";
  SessionData d = bytes(s);
  logRequest("开始announce", d);
  return d;
}

SessionData TCPSocketRequest::doDescribeWithServiceIPSsrcCseq(const Text& serviceIP, const Text& ssrc, int64_t cseq) {
  SessionData d = ssrcOnly("DESCRIBE", serviceIP, ssrc, cseq);
  logRequest("开始describe", d);
  return d;
}

SessionData TCPSocketRequest::doSetupWithServiceIPSsrcCseq(const Text& serviceIP, const Text& ssrc, int64_t cseq) {
  // SETUP, PLAY and FILE_SETUP use the longer ending of ssrcLine(); DESCRIBE, ACTIVE, TEARDOWN,
  // BYE and FILE_ANNOUNCE use the shorter one of ssrcOnly().
  SessionData d = ssrcLine("SETUP", serviceIP, ssrc, cseq);
  logRequest("开始setup", d);
  return d;
}

SessionData TCPSocketRequest::doPlayWithServiceIPSsrcCseq(const Text& serviceIP, const Text& ssrc, int64_t cseq) {
  SessionData d = ssrcLine("PLAY", serviceIP, ssrc, cseq);
  logRequest("开始play", d);
  return d;
}

SessionData TCPSocketRequest::doActiveWithServiceIPSsrcCseq(const Text& serviceIP, const Text& ssrc, int64_t cseq) {
  // Not logged: it goes out every 5 s.
  return ssrcOnly("ACTIVE", serviceIP, ssrc, cseq);
}

SessionData TCPSocketRequest::doTeardownWithServiceIPSsrcCseq(const Text& serviceIP, const Text& ssrc, int64_t cseq) {
  SessionData d = ssrcOnly("TEARDOWN", serviceIP, ssrc, cseq);
  logRequest("开始断开teardown", d);
  return d;
}

SessionData TCPSocketRequest::doByeWithServiceIPSsrcCseq(const Text& serviceIP, const Text& ssrc, int64_t cseq) {
  SessionData d = ssrcOnly("BYE", serviceIP, ssrc, cseq);
  logRequest("开始bye", d);
  return d;
}

SessionData TCPSocketRequest::serverInfoWithServiceIPSsrcCseq(const Text& serviceIP, const Text& ssrc, int64_t cseq) {
  SessionData d = ssrcOnly("FILE_ANNOUNCE", serviceIP, ssrc, cseq);
  logRequest("开始获取ftp服务器数据", d);
  return d;
}

SessionData TCPSocketRequest::doFileSetupWithServiceIPSsrcCseq(const Text& serviceIP, const Text& ssrc, int64_t cseq) {
  SessionData d = ssrcLine("FILE_SETUP", serviceIP, ssrc, cseq);
  logRequest("开始fileSetup", d);
  return d;
}

SessionData TCPSocketRequest::openFileWithServiceIPSsrcCseq(const Text& serviceIP, const Text& ssrc, int64_t cseq,
                                                            const NetServiceInfo& info) {
  std::string s = head("FILE_PLAY", serviceIP, cseq);
  s += "SSRC: " + field(ssrc) + "\r\n";
  // Stripped because a CR or LF inside a file path would end this line early and turn the rest of
  // the path into a line of its own.
  s += "path: " + text::stripControlCharacters(info.openPath()) + "\r\n";
  s += "openSelf: false";
  // Closes the openSelf line and the request in one piece, giving the same CR LF CR ending as
  // ssrcOnly().
  s += "\r\n\r";
  SessionData d = bytes(s);
  logRequest("开始打开ftp服务器数据文件", d);
  return d;
}

}  // namespace pivra
