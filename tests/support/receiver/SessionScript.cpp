/*
 * Turns the bytes an application sends into session requests and builds the text a scripted
 * receiver replies with. Bytes pass through splitRequests, which takes finished requests off the
 * front of a buffer, then parseRequest, which picks out the method, URL and Cseq. On the answer
 * side, an Answer is a list of steps, and a Send step holds a producer that makes its text from a
 * request, the receiver state and a reply context. Most producers end in replies::laidOut, which
 * frames the message in the layout the state names. The functions keep no mutable state between
 * calls, so an unfinished request lives in the caller's buffer.
 */
#include "support/receiver/SessionScript.h"

#include <cstdio>
#include <cstdlib>

namespace pivra::test::receiver {

namespace {

std::string cseqLine(int64_t cseq) { return "Cseq: " + std::to_string(cseq) + "\r\n"; }

// Rounds to a whole number without a decimal point: 1079.6 becomes "1080".
std::string number(double v) {
  char buf[64];
  std::snprintf(buf, sizeof(buf), "%.0f", v);
  return buf;
}

// The space after the name is part of the match, so a name that only begins a longer word does not
// count, and neither does a bare name at the very end of the text. `method` may be null when only
// the yes or no matters.
bool startsWithMethod(std::string_view text, std::string* method) {
  for (const auto& m : knownMethods()) {
    if (text.size() > m.size() && text.compare(0, m.size(), m) == 0 && text[m.size()] == ' ') {
      if (method) *method = m;
      return true;
    }
  }
  return false;
}

// The earliest position after 0 at which a known request begins right after a CR.
size_t nextRequestStart(std::string_view text) {
  // Requests end in a lone CR, so the next one starts right behind it. A CR of an ordinary CRLF is
  // passed over, because the text after it starts with LF.
  for (size_t p = text.find('\r'); p != std::string_view::npos; p = text.find('\r', p + 1)) {
    if (startsWithMethod(text.substr(p + 1), nullptr)) return p + 1;
  }
  return std::string_view::npos;
}

}  // namespace

// Both splitting and parsing rely on this table: a method left out of it is taken as bytes that
// are no request and gets an empty method.
const std::vector<std::string>& knownMethods() {
  // Longest first where one name begins another (FILE_SETUP before SETUP is not needed:
  // names are matched with the space after them).
  static const std::vector<std::string> m{"OPTIONS", "ANNOUNCE",      "DESCRIBE",   "SETUP",
                                          "PLAY",    "ACTIVE",        "TEARDOWN",   "BYE",
                                          "FILE_ANNOUNCE", "FILE_SETUP", "FILE_PLAY", "MODERATOR_CONTROL"};
  return m;
}

// Removes what it returns from `buffer` and leaves an unfinished request there, so the caller must
// append the next read to the same buffer. Each pass either removes at least one byte or stops, so
// the loop ends.
std::vector<std::string> splitRequests(std::string& buffer) {
  std::vector<std::string> out;
  while (!buffer.empty()) {
    std::string method;
    if (!startsWithMethod(buffer, &method)) {
      // Not a request: up to the next one, or everything (the sender writes whole requests,
      // so what does not parse is taken as it came).
      const size_t next = nextRequestStart(buffer);
      out.push_back(buffer.substr(0, next));
      buffer.erase(0, next == std::string::npos ? buffer.size() : next);
      continue;
    }
    // The short end CR LF CR also occurs at the start of the five-byte end. Cutting these three
    // methods at the short one would leave LF CR in the buffer, which would then come out as a
    // bogus entry of its own.
    const bool fiveByteEnd = method == "SETUP" || method == "PLAY" || method == "FILE_SETUP";
    const std::string_view end = fiveByteEnd ? "\r\n\r\n\r" : "\r\n\r";
    const size_t p = buffer.find(end);
    if (p == std::string::npos) break;  // the rest comes with the next read
    out.push_back(buffer.substr(0, p + end.size()));
    buffer.erase(0, p + end.size());
  }
  return out;
}

// Never rejects its input: text with no known method keeps its raw bytes and is still searched for
// a Cseq.
SessionRequest parseRequest(std::string raw) {
  SessionRequest r;
  r.raw = std::move(raw);
  std::string method;
  if (startsWithMethod(r.raw, &method)) {
    r.method = method;
    const size_t u = r.raw.find("qrtsp://");
    const size_t lineEnd = r.raw.find("\r\n");
    if (u != std::string::npos && u < lineEnd) {
      const size_t start = u + 8;
      const size_t sp = r.raw.find(' ', start);
      r.url = r.raw.substr(start, (sp == std::string::npos || sp > lineEnd ? lineEnd : sp) - start);
    }
  }
  if (auto c = r.header("Cseq")) {
    try {
      r.cseq = std::stoll(*c);
    } catch (...) {
      // Reached when the value does not start with a number or does not fit the type; digits
      // followed by other text still parse.
      r.cseq = -1;
    }
  }
  return r;
}

// Scans line by line, and the first match wins. The key is case-sensitive and must be followed
// directly by ':' or '=', so a longer key with the same beginning is not taken. The scan does not
// stop at the body, so a body line of the same form is found too. One leading space is dropped
// from the value.
std::optional<std::string> SessionRequest::header(std::string_view key) const {
  size_t start = 0;
  const std::string_view t = raw;
  while (start <= t.size()) {
    size_t e = t.find("\r\n", start);
    std::string_view line = t.substr(start, e == std::string_view::npos ? std::string_view::npos : e - start);
    if (line.size() > key.size() && line.compare(0, key.size(), key) == 0 &&
        (line[key.size()] == ':' || line[key.size()] == '=')) {
      std::string_view v = line.substr(key.size() + 1);
      if (!v.empty() && v.front() == ' ') v.remove_prefix(1);
      // A request's last line ends in a lone CR.
      if (!v.empty() && v.back() == '\r') v.remove_suffix(1);
      return std::string(v);
    }
    if (e == std::string_view::npos) break;
    start = e + 2;
  }
  return std::nullopt;
}

// The body follows the Content-Type line with no blank line between. What is returned runs to the
// end of the raw text, so it includes the request's end bytes.
std::string SessionRequest::body() const {
  static constexpr std::string_view kType = "Content-Type: application/sdp\r\n";
  const size_t p = raw.find(kType);
  return p == std::string::npos ? std::string() : raw.substr(p + kType.size());
}

// layoutTestName() builds test names from these texts by dropping spaces and hyphens, so "UTF-16
// Content-Length" becomes "UTF16ContentLength". Other punctuation would pass into the test name
// unchanged.
const char* layoutName(ReplyLayout layout) {
  switch (layout) {
    case ReplyLayout::Blocks: return "blocks";
    case ReplyLayout::DeviceFirst: return "device first";
    case ReplyLayout::OneBlock: return "one block";
    case ReplyLayout::LfLineEnds: return "LF line ends";
    case ReplyLayout::RequestStyleEnd: return "request-style end";
    case ReplyLayout::Utf16ContentLength: return "UTF-16 Content-Length";
    case ReplyLayout::RequestStyleBody: return "request-style body";
  }
  return "?";
}

namespace replies {

namespace {

// Counts the UTF-16 code units that valid UTF-8 text would take, by looking at lead bytes only: a
// two-byte letter counts 1, a four-byte character 2.
size_t utf16Units(std::string_view t) {
  size_t n = 0;
  for (size_t i = 0; i < t.size(); ++i) {
    const auto c = static_cast<unsigned char>(t[i]);
    if ((c & 0xC0) == 0x80) continue;  // a continuation byte
    n += c >= 0xF0 ? 2 : 1;            // four bytes: a surrogate pair
  }
  return n;
}

}  // namespace

// Each block must already end its lines in CRLF; the CRLF added here then forms the blank line.
// Blocks A and B give A, blank, B, blank, while OneBlock gives A, B, blank.
std::string laidOut(std::string_view status, int64_t cseq, const std::vector<std::string>& blocks, ReplyLayout layout) {
  std::string head = "QRTSP/2.0 " + std::string(status) + "\r\n" + cseqLine(cseq);
  std::string body;
  if (layout == ReplyLayout::OneBlock) {
    for (const auto& b : blocks) body += b;
    body += "\r\n";
  } else {
    for (const auto& b : blocks) body += b + "\r\n";
    // With no blocks the loop adds nothing, so the blank line that ends the head has to come from
    // here.
    if (blocks.empty()) body = "\r\n";
  }
  switch (layout) {
    case ReplyLayout::Blocks:
    case ReplyLayout::DeviceFirst:
    case ReplyLayout::OneBlock:
      return head + body;
    case ReplyLayout::LfLineEnds: {
      std::string t = head + body, out;
      for (size_t i = 0; i < t.size(); ++i) {
        // Drops a CR only where an LF follows; a CR standing alone is kept.
        if (t[i] == '\r' && i + 1 < t.size() && t[i + 1] == '\n') continue;
        out += t[i];
      }
      return out;
    }
    case ReplyLayout::RequestStyleEnd: {
      std::string t = head + body;
      t.pop_back();  // "\r\n\r\n" ends as "\r\n\r"
      return t;
    }
    case ReplyLayout::Utf16ContentLength:
      // The declared length is in UTF-16 units while the body goes out as UTF-8, so a device name
      // with one two-byte letter makes it one less than the bytes sent. The blank line closing the
      // body is counted.
      return head + "Content-Length: " + std::to_string(utf16Units(body)) + "\r\n\r\n" + body;
    case ReplyLayout::RequestStyleBody:
      // No blank line separates headers and body here, the same form SessionRequest::body() reads.
      // The length counts bytes.
      return head + "Content-Length: " + std::to_string(body.size()) + "\r\nContent-Type: application/sdp\r\n" + body;
  }
  return head + body;
}

std::string ok(int64_t cseq, std::string_view lines, ReplyLayout layout) {
  return laidOut("200 OK", cseq, lines.empty() ? std::vector<std::string>{} : std::vector<std::string>{std::string(lines)},
                 layout);
}

// The one reply made of two blocks, so DeviceFirst and OneBlock differ from Blocks only here.
std::string options(int64_t cseq, const ReceiverState& s) {
  std::string header = "SSRC:" + s.ssrc + "\r\n";
  header += "Version:receiver v20210311\r\n";
  header += std::string("IsBase:") + (s.isBase ? "true" : "false") + "\r\n";
  header += "dlnarunning:false\r\n";
  header += s.moderatorControl
                ? "Public:ACTIVE,MODERATOR_CONTROL,ANNOUNCE,DESCRIBE,SETUP,PLAY,BYE,TEARDOWN,FILE_ANNOUNCE,FILE_SETUP,FILE_PLAY\r\n"
                : "Public:ACTIVE,ANNOUNCE,DESCRIBE,SETUP,PLAY,BYE,TEARDOWN,FILE_ANNOUNCE,FILE_SETUP,FILE_PLAY\r\n";
  const std::string device = "Device:" + s.deviceName + "\r\n";
  if (s.layout == ReplyLayout::DeviceFirst) return laidOut("200 OK", cseq, {device, header}, s.layout);
  return laidOut("200 OK", cseq, {header, device}, s.layout);
}

std::string optionsCodeWrong(int64_t cseq, ReplyLayout layout) { return laidOut("406 Code", cseq, {}, layout); }
std::string optionsBusy(int64_t cseq, ReplyLayout layout) { return laidOut("501 Busy", cseq, {}, layout); }
std::string failure(int64_t cseq, ReplyLayout layout) { return laidOut("400 Bad Request", cseq, {}, layout); }

std::string heartbeat(int64_t cseq, int64_t tvcount, int64_t showCount, ReplyLayout layout) {
  return ok(cseq,
            "Connection:ACTIVE\r\ntvcount:" + std::to_string(tvcount) + "\r\nShowCount:" + std::to_string(showCount) +
                "\r\n",
            layout);
}

std::string announce(int64_t cseq, int64_t showCount, ReplyLayout layout) {
  return ok(cseq, "ShowCount:" + std::to_string(showCount) + "\r\n", layout);
}

std::string setup(int64_t cseq, int rtpPort, int rtcpPort, ReplyLayout layout) {
  return ok(cseq,
            "Transport:QRTP/AVP/TCP;unicast;rtp_port=" + std::to_string(rtpPort) + ";rtcp_port=" +
                std::to_string(rtcpPort) + "\r\n",
            layout);
}

std::string describe(int64_t cseq, double width, double height, ReplyLayout layout) {
  return ok(cseq, "Width:" + number(width) + "\r\nHeight:" + number(height) + "\r\n", layout);
}

std::string fileSetup(int64_t cseq, const ReceiverState& s, const std::string& host) {
  // Values follow the colon directly: the sender keeps what follows it as it is.
  return ok(cseq,
            "host:" + host + "\r\nport:" + s.ftpPort + "\r\nusername:" + s.ftpUser + "\r\npassword:" +
                s.ftpPassword + "\r\ncurrentDirectory:" + s.ftpDirectory + "\r\n",
            s.layout);
}

// `granted` picks the status line alone; the controltype is written as given, so the caller keeps
// the two consistent.
std::string moderatorControl(int64_t cseq, int64_t controltype, int64_t controlstatus, bool granted,
                             ReplyLayout layout) {
  const std::string lines =
      "controltype:" + std::to_string(controltype) + "\r\ncontrolstatus:" + std::to_string(controlstatus) + "\r\n";
  return laidOut(granted ? "200 OK" : "403 Forbidden", cseq, {lines}, layout);
}

// A request from the receiver rather than a reply, so it has no status line and takes no layout.
std::string pushedModeratorControl(const std::string& address, int64_t cseq, int64_t controltype,
                                   int64_t controlstatus) {
  return "MODERATOR_CONTROL qrtsp://" + address + " QRTSP/2.0\r\n" + cseqLine(cseq) + "sender:1\r\ncontrolstatus:" +
         std::to_string(controlstatus) + "\r\ncontroltype:" + std::to_string(controltype) + "\r\n\r\n";
}

std::string success(const SessionRequest& r, const ReceiverState& s, const ReplyContext& c) {
  const int64_t n = r.cseq;
  const ReplyLayout l = s.layout;
  if (r.method == "OPTIONS") return options(n, s);
  if (r.method == "ACTIVE") return heartbeat(n, s.tvcount, s.showCount, l);
  if (r.method == "ANNOUNCE") return announce(n, s.showCount, l);
  // A port of 0 in the state means the one from the reply context; a nonzero value overrides it,
  // so a test can announce a different port.
  if (r.method == "SETUP") return setup(n, s.rtpPort ? s.rtpPort : c.mediaPort, s.rtcpPort ? s.rtcpPort : c.rtcpPort, l);
  if (r.method == "DESCRIBE") return describe(n, s.describeWidth, s.describeHeight, l);
  if (r.method == "FILE_SETUP") return fileSetup(n, s, s.ftpHost.empty() ? c.address : s.ftpHost);
  if (r.method == "MODERATOR_CONTROL") {
    // Echoes the request's own controlstatus; a missing or non-numeric one counts as 0.
    const int64_t status = std::atoll(r.header("controlstatus").value_or("0").c_str());
    return moderatorControl(n, s.moderatorAnswer, status, true, l);
  }
  // Methods without a reply of their own, such as PLAY or TEARDOWN, get a bare 200 OK with their
  // Cseq.
  return ok(n, {}, l);
}

}  // namespace replies

// ---- Answer --------------------------------------------------------------------------------

Answer Answer::success() {
  // No text is made yet: the producer works from the request and state it is handed, so one Answer
  // fits any request.
  return text([](const SessionRequest& r, const ReceiverState& s, const ReplyContext& c) {
    return replies::success(r, s, c);
  });
}
Answer Answer::failure() {
  return text([](const SessionRequest& r, const ReceiverState& s, const ReplyContext&) {
    return replies::failure(r.cseq, s.layout);
  });
}
Answer Answer::codeWrong() {
  return text([](const SessionRequest& r, const ReceiverState& s, const ReplyContext&) {
    return replies::optionsCodeWrong(r.cseq, s.layout);
  });
}
Answer Answer::busy() {
  return text([](const SessionRequest& r, const ReceiverState& s, const ReplyContext&) {
    return replies::optionsBusy(r.cseq, s.layout);
  });
}
// The text is sent as written, so a Cseq inside it does not follow the request's.
Answer Answer::text(std::string t) {
  return text([t = std::move(t)](const SessionRequest&, const ReceiverState&, const ReplyContext&) { return t; });
}
Answer Answer::text(Producer producer) {
  Answer a;
  a.steps_.push_back(Step{Step::Send, std::move(producer), {}});
  return a;
}
// An answer with no steps; after(), inPieces() and forLatestRequest() have nothing to change on
// it.
Answer Answer::silence() { return Answer(); }
Answer Answer::close() {
  Answer a;
  a.steps_.push_back(Step{Step::Close, {}, {}});
  return a;
}
Answer Answer::reset() {
  Answer a;
  a.steps_.push_back(Step{Step::Reset, {}, {}});
  return a;
}

// Two replies, both 200 OK: controltype 2 first, then controltype 1 with the delay.
Answer Answer::waitThenGrant(std::chrono::milliseconds grantAfter, bool latestCseq) {
  auto reply = [](int64_t answer) {
    return text([answer](const SessionRequest& r, const ReceiverState& s, const ReplyContext&) {
      return replies::moderatorControl(r.cseq, answer, 0, true, s.layout);
    });
  };
  Answer a = reply(2);
  Answer grant = reply(1).after(grantAfter);
  // Must come before the steps are joined, since forLatestRequest() marks every step present and
  // would otherwise mark the first reply too.
  if (latestCseq) grant.forLatestRequest();
  a.then(std::move(grant));
  return a;
}

// Delays add up, and only on the first step: after(100ms) and then after(50ms) gives it 150 ms,
// while later steps keep their own delays.
Answer& Answer::after(std::chrono::milliseconds delay) {
  if (!steps_.empty()) steps_.front().delay += delay;
  return *this;
}

Answer& Answer::then(Answer more) {
  for (auto& s : more.steps_) steps_.push_back(std::move(s));
  return *this;
}

// Only the first added step is marked as joined to the one before it; the rest follow as separate
// steps.
Answer& Answer::glued(Answer more) {
  if (!more.steps_.empty()) more.steps_.front().glued = true;
  return then(std::move(more));
}

Answer& Answer::forLatestRequest() {
  for (auto& s : steps_) s.forLatest = true;
  return *this;
}

// Applies to the steps present now; steps added later with then() keep their own setting, so the
// order of calls matters.
Answer& Answer::inPieces(size_t pieces, std::chrono::milliseconds gap) {
  for (auto& s : steps_) {
    s.pieces = pieces;
    s.pieceGap = gap;
  }
  return *this;
}

}  // namespace pivra::test::receiver
