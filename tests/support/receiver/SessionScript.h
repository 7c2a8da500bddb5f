#pragma once
// The session channel of the scripted receiver: the requests it parses, the answers a test
// scripts, and the reply texts a receiver sends. The texts are written so that the sender's
// reply parsing (searching for "200 OK", cutting values between markers) finds in them what a
// real receiver's reply carries.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/dispatch/dispatch.h"

namespace pivra::test::receiver {

using Bytes = std::vector<uint8_t>;

// One request the application sent on the session channel.
struct SessionRequest {
  int connection = 0;
  std::chrono::steady_clock::time_point at;
  dispatch::TimePoint clockTime{};
  std::string raw;     // the whole request text
  std::string method;  // "OPTIONS", "ACTIVE", ...; empty for bytes that are no request
  std::string url;     // what follows "qrtsp://" in the request line
  int64_t cseq = -1;   // -1 without a "Cseq:" line

  // The value of the first line "key: value", "key:value" or "key=value" (one space after the
  // separator dropped); nothing when there is no such line.
  std::optional<std::string> header(std::string_view key) const;
  std::string ssrc() const { return header("SSRC").value_or(""); }
  // What follows "Content-Type: application/sdp\r\n" (OPTIONS and ANNOUNCE bodies).
  std::string body() const;
};

// The methods the parser knows; a request is cut at its terminator: CR LF CR LF CR for SETUP,
// PLAY and FILE_SETUP, CR LF CR for every other.
const std::vector<std::string>& knownMethods();
// Cuts complete requests off the front of `buffer` (kept: an incomplete rest). Bytes that do
// not begin with a known method are taken up to the next request (or all of them) as one
// request with an empty method.
std::vector<std::string> splitRequests(std::string& buffer);
SessionRequest parseRequest(std::string raw);

// How the receiver lays out its replies: every layout the sender's reading takes. A reply is
// its status line, its "Cseq" line, then blocks of lines, each ended by an empty line.
enum class ReplyLayout {
  // OPTIONS: the header lines with "Public:", an empty line, then "Device:" and an empty line
  // (each value is cut at a following blank line); other replies: one block.
  Blocks,
  // OPTIONS: "Device:" and its empty line first, then the header lines with "Public:".
  DeviceFirst,
  // Every reply's lines in one block.
  OneBlock,
  // Blocks with LF alone for every line end.
  LfLineEnds,
  // Blocks whose last empty line is "\r\n\r", as the sender's own requests end.
  RequestStyleEnd,
  // Status and Cseq, a "Content-Length" counted in UTF-16 units of what follows, an empty
  // line, then the blocks.
  Utf16ContentLength,
  // Status and Cseq, "Content-Length" (bytes) and "Content-Type", then the blocks with no empty
  // line first, as the sender writes its own requests.
  RequestStyleBody,
};
const char* layoutName(ReplyLayout layout);

// What the receiver says about itself in its replies.
struct ReceiverState {
  std::string ssrc = "1122334455";
  std::string deviceName = "Pivra Test Receiver";
  bool moderatorControl = true;  // lists MODERATOR_CONTROL in "Public:"
  bool isBase = false;
  int64_t tvcount = 1;           // heartbeat reply
  int64_t showCount = 1;         // heartbeat and ANNOUNCE replies
  int64_t moderatorAnswer = 1;   // "controltype" of the MODERATOR_CONTROL reply
  int rtpPort = 0;               // SETUP reply; 0: the peer's media port
  int rtcpPort = 0;              // SETUP reply; 0: the peer's RTCP port
  double describeWidth = 1920;
  double describeHeight = 1080;
  std::string ftpHost;           // FILE_SETUP "host"; empty: the peer's address
  std::string ftpPort = "2121";
  std::string ftpUser = "pivra";
  std::string ftpPassword = "ftp-Secret-42";
  std::string ftpDirectory = "/storage/Download";
  ReplyLayout layout = ReplyLayout::Blocks;  // of every reply built from this state
};

// What the reply texts need besides the request and the state.
struct ReplyContext {
  std::string address;
  uint16_t mediaPort = 8899;
  uint16_t rtcpPort = 38769;
};

// The reply texts. Every reply starts "QRTSP/2.0 <status>", echoes "Cseq: n" and ends with an
// empty line, laid out as `layout` says (the default is the state's default).
namespace replies {
constexpr ReplyLayout kDefaultLayout = ReplyLayout::Blocks;
// Status line and Cseq, then `blocks` (each its lines, "\r\n" ended), laid out.
std::string laidOut(std::string_view status, int64_t cseq, const std::vector<std::string>& blocks, ReplyLayout layout);
std::string ok(int64_t cseq, std::string_view lines = {}, ReplyLayout layout = kDefaultLayout);
// OPTIONS accepted: SSRC (cut by the sender at "\r\nVersion:"), IsBase (cut at
// "\r\ndlnarunning"), Public (with or without MODERATOR_CONTROL) and Device (each cut at the
// blank line after it), in the state's layout.
std::string options(int64_t cseq, const ReceiverState& s);
std::string optionsCodeWrong(int64_t cseq, ReplyLayout layout = kDefaultLayout);  // "406 Code"
std::string optionsBusy(int64_t cseq, ReplyLayout layout = kDefaultLayout);       // "501": busy
std::string failure(int64_t cseq, ReplyLayout layout = kDefaultLayout);           // no 200 OK
std::string heartbeat(int64_t cseq, int64_t tvcount, int64_t showCount, ReplyLayout layout = kDefaultLayout);
std::string announce(int64_t cseq, int64_t showCount, ReplyLayout layout = kDefaultLayout);
std::string setup(int64_t cseq, int rtpPort, int rtcpPort, ReplyLayout layout = kDefaultLayout);
std::string describe(int64_t cseq, double width, double height, ReplyLayout layout = kDefaultLayout);
std::string fileSetup(int64_t cseq, const ReceiverState& s, const std::string& host);
// The reply to this sender's MODERATOR_CONTROL request: "200 OK" only when `granted`;
// "controltype:" carries the answer either way.
std::string moderatorControl(int64_t cseq, int64_t controltype, int64_t controlstatus, bool granted = true,
                             ReplyLayout layout = kDefaultLayout);
// The receiver's own MODERATOR_CONTROL message (begins with "MODERATOR_CONTROL", has "sender").
std::string pushedModeratorControl(const std::string& address, int64_t cseq, int64_t controltype,
                                   int64_t controlstatus);
// The standard success reply of `r`'s method (ok() for methods with nothing to report).
std::string success(const SessionRequest& r, const ReceiverState& s, const ReplyContext& c);
}  // namespace replies

// How the receiver answers one request: a list of steps, run in order on the connection.
class Answer {
 public:
  using Producer = std::function<std::string(const SessionRequest&, const ReceiverState&, const ReplyContext&)>;
  struct Step {
    enum Kind { Send, Close, Reset } kind = Send;
    Producer text;
    std::chrono::milliseconds delay{0};  // waited before this step
    bool glued = false;                  // its text goes out in the write of the text before it
    // More than 1: the text goes out in this many writes of (nearly) equal size, `pieceGap`
    // apart (in place of the peer's write gap); at most one byte each.
    size_t pieces = 1;
    std::chrono::milliseconds pieceGap{0};
    // Made when it goes out, for the latest request received on the connection by then (and
    // the state then), not for the request it answers: a late message that carries the number
    // of whatever came last, as a moderator's decision does. One write.
    bool forLatest = false;
  };

  static Answer success();                    // replies::success
  static Answer failure();                    // replies::failure (result 2 for every type)
  static Answer codeWrong();                  // OPTIONS 406 Code (result 8)
  static Answer busy();                       // OPTIONS 501 (result 7)
  static Answer text(std::string text);       // exactly this text
  static Answer text(Producer producer);
  static Answer silence();                    // nothing at all
  static Answer close();                      // FIN instead of a reply
  static Answer reset();                      // RST instead of a reply
  // The moderator's two replies to one MODERATOR_CONTROL: wait (2) at once, then granted (1)
  // `grantAfter` later. The grant carries the request's Cseq, or (`latestCseq`) the Cseq of
  // the latest request received when it goes out (a heartbeat sent during the wait).
  static Answer waitThenGrant(std::chrono::milliseconds grantAfter, bool latestCseq = false);

  // Delays the whole answer (its first step) by `delay`; a later step is delayed with
  // then(Answer::text(...).after(d)).
  Answer& after(std::chrono::milliseconds delay);
  // Appends the steps of `more` (e.g. a reply, then a pushed message, then a close).
  Answer& then(Answer more);
  Answer& thenText(std::string text) { return then(Answer::text(std::move(text))); }
  // Appends the steps of `more`, its first text written together with this answer's last text
  // in one write: two messages that TCP joined (a reply and a heartbeat reply in one read).
  Answer& glued(Answer more);
  // Every text of this answer goes out in `pieces` writes, each `gap` after the one before: a
  // message that reaches the application over several reads (SIZE_MAX: a byte at a time).
  Answer& inPieces(size_t pieces, std::chrono::milliseconds gap);
  // Every text of this answer is made when it goes out, for the latest request then.
  Answer& forLatestRequest();

  const std::vector<Step>& steps() const { return steps_; }

 private:
  std::vector<Step> steps_;
};

}  // namespace pivra::test::receiver
