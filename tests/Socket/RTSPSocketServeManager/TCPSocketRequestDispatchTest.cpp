// The dispatcher against a fake session channel: which request goes out how, the request
// counter, and what each reply handler stores and answers.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "Socket/RTSPSocketServeManager/TCPSocketRequest.h"
#include "Socket/RTSPSocketServeManager/fake_session_channel.h"
#include "platform/defaults/defaults.h"
#include "protocol/scratch_config.h"
#include "support/capture_sink.h"

namespace pivra {
namespace {

using T = TCPSocketRequest;
using Fake = test::FakeSessionChannel;

// Reads the request number back out of a sent request. The leading line break makes the match
// start a header line, and 8 is the length of the searched text, so parsing begins at the digits:
// "\r\nCseq: 12\r\n" gives 12, because stoll stops at the line break. A request without the header
// gives -1, a value no test expects as a number.
int64_t cseqOf(const std::string& request) {
  const auto p = request.find("\r\nCseq: ");
  if (p == std::string::npos) return -1;
  return std::stoll(request.substr(p + 8));
}

// Puts a fake channel and a fixed computer name behind the dispatcher, whose entry points are
// static. A test sends through send() or exchange(), then looks at three places: what channel_
// recorded, what the block received, and what the reply handler stored in info_.
class DispatchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fresh object for each test, so its request counter starts at 1 and no field carries over
    // from the test before.
    info_ = std::make_unique<NetServiceInfo>();
    info_->setServiceIP("192.168.1.20");
    channel_ = std::make_shared<Fake>();
    T::setSessionChannel(channel_);
    T::setComputerNameProvider([] { return std::string("host-box"); });
  }
  void TearDown() override {
    // The channel and the name provider are set on the class, not on an object, so they would
    // outlive this fixture. Clearing them keeps the next test from dispatching into this one's
    // channel.
    T::setSessionChannel(nullptr);
    T::setComputerNameProvider({});
  }

  // Dispatches `type` and returns a recorder of the results its block received.
  std::shared_ptr<std::vector<int64_t>> send(int64_t type) {
    // Shared with the block because the channel keeps the block after this call returns. A later
    // reply() still has a live vector to append to, and the test sees results that arrive after
    // the dispatch.
    auto results = std::make_shared<std::vector<int64_t>>();
    T::requestSocketTypeInfoStatusType(type, *info_, [results](int64_t r) { results->push_back(r); });
    return results;
  }
  // Dispatches `type`, plays `reply` and returns the one result (-1 when the block did not run).
  int64_t exchange(int64_t type, const std::string& reply) {
    auto results = send(type);
    channel_->reply(reply);
    // Two or more results also give -1, so a handler that ran its block twice for one reply fails
    // the comparison just as a silent one does. The fake runs the reply block before reply()
    // returns, so no wait is needed.
    return results->size() == 1 ? results->front() : -1;
  }

  // Declared first and so destroyed last: the scratch configuration is in place before info_ is
  // created and is still there when info_ and channel_ go.
  test::ScratchConfig config_;
  std::unique_ptr<NetServiceInfo> info_;
  std::shared_ptr<Fake> channel_;
};

// ---- the type table -------------------------------------------------------------------------

TEST_F(DispatchTest, EveryTypeGoesOutAsItsRequest) {
  // One dispatched type with the start of the text it must send and the channel call it must use.
  // Kind::Active means the heartbeat call, which keeps its block apart from the reply block.
  struct Row {
    int64_t type;
    const char* requestLine;
    Fake::Kind kind;
  };
  // Type 0 is missing because it connects instead of sending, and 6, 13 and 14 because they send
  // nothing; other tests cover them. The order matters: the sender checks after the loop take the
  // last two rows to be 15 and 16.
  const Row rows[] = {
      {1, "OPTIONS qrtsp://192.168.1.20 QRTSP/2.0\r\n", Fake::Kind::Message},
      {2, "ANNOUNCE qrtsp://192.168.1.20 QRTSP/2.0\r\n", Fake::Kind::Message},
      {3, "DESCRIBE qrtsp://192.168.1.20 QRTSP/2.0\r\n", Fake::Kind::Message},
      {4, "SETUP qrtsp://192.168.1.20 QRTSP/2.0\r\n", Fake::Kind::Message},
      {5, "PLAY qrtsp://192.168.1.20 QRTSP/2.0\r\n", Fake::Kind::Message},
      {7, "ACTIVE qrtsp://192.168.1.20 QRTSP/2.0\r\n", Fake::Kind::Active},
      {8, "TEARDOWN qrtsp://192.168.1.20 QRTSP/2.0\r\n", Fake::Kind::Message},
      {9, "BYE qrtsp://192.168.1.20 QRTSP/2.0\r\n", Fake::Kind::Message},
      {10, "FILE_ANNOUNCE qrtsp://192.168.1.20 QRTSP/2.0\r\n", Fake::Kind::Message},
      {11, "FILE_SETUP qrtsp://192.168.1.20 QRTSP/2.0\r\n", Fake::Kind::Message},
      {12, "FILE_PLAY qrtsp://192.168.1.20 QRTSP/2.0\r\n", Fake::Kind::Message},
      {15, "MODERATOR_CONTROL qrtsp://192.168.1.20 QRTSP/2.0\r\n", Fake::Kind::Message},
      {16, "MODERATOR_CONTROL qrtsp://192.168.1.20 QRTSP/2.0\r\n", Fake::Kind::Message},
  };
  info_->setSsrc("31337");
  // The rows share one info_, so the numbers run on through the table: type 1 gets 1, type 7 gets
  // 6, and the thirteenth row, type 16, gets 13.
  int64_t expectedCseq = 1;
  for (const auto& row : rows) {
    const size_t before = channel_->sent().size();
    send(row.type);
    const auto sent = channel_->sent();
    // Fatal on a mismatch, because the checks below read the last recorded request and would
    // otherwise look at an earlier row's, or at an empty list.
    ASSERT_EQ(sent.size(), before + 1) << "type " << row.type;
    const auto& s = sent.back();
    // rfind with position 0 tries the match at the very start only, so this is a prefix test. The
    // row text ends in a line break, which pins the whole request line, version included.
    EXPECT_EQ(s.text.rfind(row.requestLine, 0), 0u) << "type " << row.type << ": " << s.text;
    EXPECT_EQ(s.kind, row.kind) << "type " << row.type;
    EXPECT_EQ(s.port, 3056) << "type " << row.type;
    EXPECT_EQ(cseqOf(s.text), expectedCseq++) << "type " << row.type;
    if (row.type != 1) {
      EXPECT_NE(s.text.find("\r\nSSRC: 31337\r\n"), std::string::npos) << "type " << row.type;
    }
  }
  // The two MODERATOR_CONTROL kinds differ by their sender line.
  const auto sent = channel_->sent();
  // Second from last is type 15, the last is type 16. Their request lines are identical, so this
  // header is what tells a mix-up of the two apart.
  EXPECT_NE(sent[sent.size() - 2].text.find("\r\nsender=0\r\n"), std::string::npos);
  EXPECT_NE(sent.back().text.find("\r\nsender=1\r\n"), std::string::npos);
}

TEST_F(DispatchTest, OptionsSendsTheTypedCode) {
  info_->setCode("246810");
  send(SessionRequestOptions);
  // The closing "\r\n\r" requires the blank line to begin right after the code, which makes Code
  // the last header of the request.
  EXPECT_NE(channel_->sent().back().text.find("\r\nCode: 246810\r\n\r"), std::string::npos);
  info_->setCode(std::nullopt);
  send(SessionRequestOptions);
  EXPECT_NE(channel_->sent().back().text.find("\r\nFrom: "), std::string::npos);
}

TEST_F(DispatchTest, ConnectUsesTheSessionPortAndReportsEachOutcome) {
  auto results = send(SessionRequestConnect);
  const auto connects = channel_->connects();
  ASSERT_EQ(connects.size(), 1u);
  // The address comes from the service IP given in SetUp and the port is the same 3056 that the
  // requests go to.
  EXPECT_EQ(connects[0].host, "192.168.1.20");
  EXPECT_EQ(connects[0].port, 3056);
  EXPECT_TRUE(channel_->sent().empty());
  // Cseq() holds the number the next request will get, so 1 means none has been taken yet.
  EXPECT_EQ(info_->Cseq(), 1) << "connecting takes no request number";

  // The channel keeps the block and may run it again (a later give-up reports 1).
  connects[0].block(true);
  connects[0].block(false);
  // The block's bool becomes a result code: true gives 0, false gives 1. The 1 sets a failed
  // connect apart from a failed reply, which gives 2.
  EXPECT_EQ(*results, (std::vector<int64_t>{0, 1}));
}

TEST_F(DispatchTest, RequestNumbersStartAtOneAndActiveCountsButConnectDoesNot) {
  send(SessionRequestConnect);
  send(SessionRequestOptions);
  send(SessionRequestActive);
  send(SessionRequestAnnounce);
  const auto sent = channel_->sent();
  // Four dispatches but three entries: the connect goes to the other list of the fake, so sent[0]
  // is the OPTIONS request.
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(cseqOf(sent[0].text), 1);
  EXPECT_EQ(cseqOf(sent[1].text), 2);
  EXPECT_EQ(cseqOf(sent[2].text), 3);
  EXPECT_EQ(info_->Cseq(), 4);
}

TEST_F(DispatchTest, TypesWithoutARequestSendNothingAndKeepTheCounter) {
  // Created before the dispatches so that it catches the line each of them logs.
  test::CaptureSink sink;
  for (int64_t type : {6, 13, 14, 17, 100, -1}) {
    bool called = false;
    T::requestSocketTypeInfoStatusType(type, *info_, [&](int64_t) { called = true; });
    EXPECT_FALSE(called) << "type " << type;
  }
  EXPECT_TRUE(channel_->sent().empty());
  EXPECT_TRUE(channel_->connects().empty());
  EXPECT_EQ(info_->Cseq(), 1);
  const auto lines = sink.lines();
  // One failure line per type in the list above. The expected 6 is the length of that list, so a
  // type added there must raise it too.
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [](const std::string& l) { return l.find("--- 回调失败 ---") != std::string::npos; }),
            6);
}

TEST_F(DispatchTest, WithoutAChannelNothingIsSentAndNoNumberIsTaken) {
  T::setSessionChannel(nullptr);
  auto results = send(SessionRequestOptions);
  EXPECT_TRUE(results->empty());
  // The missing channel has to be noticed before a number is drawn. Otherwise the first request
  // that really goes out would start with a gap.
  EXPECT_EQ(info_->Cseq(), 1);
}

TEST_F(DispatchTest, HeartbeatAndModeratorAnswerNeverCallTheirBlock) {
  auto active = send(SessionRequestActive);
  // Plays a reply into the block that the dispatcher handed over with the heartbeat. That block
  // must not pass anything on to the caller's.
  channel_->runActiveBlock("QRTSP/2.0 200 OK\r\nConnection:ACTIVE\r\n");
  EXPECT_TRUE(active->empty());
  // No ordinary request has been sent yet, so a reply block present here could only have come from
  // the heartbeat. In a session it would displace the block of a request still waiting for its
  // reply.
  EXPECT_FALSE(channel_->hasReplyBlock()) << "a heartbeat leaves the reply block alone";

  auto answer = send(SessionRequestModeratorControlAnswer);
  // Set to a value that differs from the reply's controltype:1. If the MODERATOR_CONTROL handler
  // were wired to this type as well, the 3 would turn into 1.
  info_->setSeverControltype(3);
  channel_->reply("QRTSP/2.0 200 OK\r\ncontroltype:1\r\n");
  EXPECT_TRUE(answer->empty());
  EXPECT_EQ(info_->severControltype(), 3) << "the answer's reply is dropped";

  // Nil blocks are fine for these types.
  T::requestSocketTypeInfoStatusType(SessionRequestActive, *info_, nullptr);
  T::requestSocketTypeInfoStatusType(SessionRequestModeratorControlAnswer, *info_, nullptr);
  // Calling an empty std::function throws, so this reply would fail the test if the dispatcher
  // passed it on to the null block unchecked.
  channel_->reply("QRTSP/2.0 200 OK\r\n");
}

TEST_F(DispatchTest, RequestNumbersAreDistinctAcrossThreads) {
  constexpr int kThreads = 8, kEach = 250;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([this, t] {
      // Mixes requests from both channel calls, and the (t + i) % 3 below staggers the threads, so
      // that different types compete for the one counter at the same time.
      const int64_t types[] = {SessionRequestBye, SessionRequestActive, SessionRequestModeratorControl};
      for (int i = 0; i < kEach; ++i) T::requestSocketTypeInfoStatusType(types[(t + i) % 3], *info_, [](int64_t) {});
    });
  }
  // All threads must be done before the sent list is read, or requests would be missing from the
  // count.
  for (auto& th : threads) th.join();
  std::set<int64_t> numbers;
  for (const auto& s : channel_->sent()) numbers.insert(cseqOf(s.text));
  // The set folds duplicates together, so 8 * 250 = 2000 distinct values with smallest 1 and
  // largest 2000 mean no number was repeated or skipped. A request without a Cseq line would put
  // -1 at the front.
  EXPECT_EQ(numbers.size(), static_cast<size_t>(kThreads * kEach));
  EXPECT_EQ(*numbers.begin(), 1);
  EXPECT_EQ(*numbers.rbegin(), kThreads * kEach);
  EXPECT_EQ(info_->Cseq(), kThreads * kEach + 1);
}

// ---- OPTIONS replies ------------------------------------------------------------------------

TEST_F(DispatchTest, OptionsReplies) {
  // The result follows a fixed order of text searches: "200 OK" gives 0, then "406 Code" gives 8,
  // then "501" gives 7, and the rest give 2. The last search is not tied to the status line, which
  // is why "400 Bad" with "Cseq: 15010" counts as busy. The fields are stored whatever the result
  // is.
  struct Row {
    const char* name;
    std::string reply;
    int64_t result;
    bool isBase;
    std::string ssrc;
    std::string deviceName;
    bool able;
  };
  // Before each row: isBase YES, ssrc "old", deviceName "old device", MODERATOR_CONTROL_able YES.
  const Row rows[] = {
      {"full accepted reply",
       "QRTSP/2.0 200 OK\r\nCseq: 1\r\nSSRC:98765\r\nVersion:receiver 3.1\r\nIsBase:false\r\ndlnarunning:0\r\n"
       "Device:Meeting Room\r\n\r\nPublic:ACTIVE,MODERATOR_CONTROL,ANNOUNCE\r\n\r\n",
       0, false, "98765", "Meeting Room", true},
      {"200 OK wins over 406 Code", "QRTSP/2.0 406 Code\r\nQRTSP/2.0 200 OK\r\n", 0, true, "old", "old device", false},
      {"406 Code", "QRTSP/2.0 406 Code\r\nCseq: 1\r\n", 8, true, "old", "old device", false},
      {"406 Code wins over 501", "QRTSP/2.0 406 Code\r\nCseq: 501\r\n", 8, true, "old", "old device", false},
      {"501 busy", "QRTSP/2.0 501 Busy\r\n", 7, true, "old", "old device", false},
      {"501 anywhere counts", "QRTSP/2.0 400 Bad\r\nCseq: 15010\r\n", 7, true, "old", "old device", false},
      {"anything else fails", "QRTSP/2.0 400 Bad Request\r\n", 2, true, "old", "old device", false},
      {"406 Code still stores the SSRC", "QRTSP/2.0 406 Code\r\nSSRC:4455\r\nVersion:x\r\n", 8, true, "4455",
       "old device", false},
      {"IsBase true", "200 OK\r\nIsBase:true\r\ndlnarunning:1\r\n", 0, true, "old", "old device", false},
      {"IsBase with a space before false", "200 OK\r\nIsBase: false\r\ndlnarunning:1\r\n", 0, true, "old",
       "old device", false},
      {"IsBase without the dlnarunning marker", "200 OK\r\nIsBase:false\r\n", 0, false, "old", "old device", false},
      {"IsBase false", "200 OK\r\nIsBase:false\r\ndlnarunning", 0, false, "old", "old device", false},
      {"SSRC without its end marker keeps the old one", "200 OK\r\nSSRC:777\r\n", 0, true, "old", "old device", false},
      {"Device without SSRC", "200 OK\r\nDevice:Lobby\r\n\r\n", 0, true, "old", "Lobby", false},
      {"Device without its end marker", "200 OK\r\nDevice:Lobby\r\n", 0, true, "old", "old device", false},
      {"Public without MODERATOR_CONTROL", "200 OK\r\nPublic:ACTIVE,ANNOUNCE\r\n\r\n", 0, true, "old", "old device",
       false},
      {"Public without its end marker", "200 OK\r\nPublic:MODERATOR_CONTROL\r\n", 0, true, "old", "old device", false},
      {"MODERATOR_CONTROL outside Public", "200 OK\r\nPublic:ACTIVE\r\n\r\nX:MODERATOR_CONTROL\r\n\r\n", 0, true, "old",
       "old device", false},
  };
  for (const auto& row : rows) {
    // The starting values show how the fields differ when a reply does not mention them. isBase,
    // ssrc and deviceName stay as they were, while MODERATOR_CONTROL_able drops to false unless
    // the Public list names it.
    info_->setIsBase(true);
    info_->setSsrc("old");
    info_->setDeviceName("old device");
    info_->setMODERATOR_CONTROL_able(true);
    EXPECT_EQ(exchange(SessionRequestOptions, row.reply), row.result) << row.name;
    EXPECT_EQ(info_->isBase(), row.isBase) << row.name;
    EXPECT_EQ(info_->ssrc().value_or("(nil)"), row.ssrc) << row.name;
    EXPECT_EQ(info_->deviceName().value_or("(nil)"), row.deviceName) << row.name;
    EXPECT_EQ(info_->MODERATOR_CONTROL_able(), row.able) << row.name;
  }
}

TEST_F(DispatchTest, OptionsSsrcGoesToTheGroupDefaults) {
  exchange(SessionRequestOptions, "QRTSP/2.0 200 OK\r\nSSRC:24680\r\nVersion:1\r\n");
  // A second object opened on the same path, so the value has to come from the stored file and not
  // from what the group object holds in memory.
  defaults::Defaults fromDisk(defaults::Defaults::group().path());
  EXPECT_EQ(fromDisk.stringForKey("ReplayKit2SSRC").value_or(""), "24680");
}

TEST_F(DispatchTest, RepliesThatAreNotUtf8MatchNothing) {
  // One text with fields for three handlers: SSRC for OPTIONS, ShowCount for ANNOUNCE and
  // controltype for MODERATOR_CONTROL. Decoded, it would succeed in all three, so the failures
  // below come from the appended byte alone.
  const std::string ok = "QRTSP/2.0 200 OK\r\nSSRC:1\r\nVersion:\r\nShowCount:3\r\ncontroltype:1\r\n";
  SessionData bad(ok.begin(), ok.end());
  bad.push_back(0xC3);  // a lead byte without its continuation

  info_->setSsrc("old");
  info_->setMODERATOR_CONTROL_able(true);
  auto r1 = send(SessionRequestOptions);
  channel_->replyBytes(bad);
  EXPECT_EQ(*r1, (std::vector<int64_t>{2}));
  EXPECT_EQ(info_->ssrc().value_or(""), "old");
  // An undecodable reply acts like one with no known text: the SSRC is kept, but the ability is
  // reset because no Public list was found.
  EXPECT_FALSE(info_->MODERATOR_CONTROL_able());

  info_->setCastLines(4);
  auto r2 = send(SessionRequestAnnounce);
  channel_->replyBytes(bad);
  EXPECT_EQ(*r2, (std::vector<int64_t>{2}));
  // Falls from 4 to 0, the same as for a reply that has no ShowCount line.
  EXPECT_EQ(info_->castLines(), 0);

  info_->setSeverControltype(2);
  auto r3 = send(SessionRequestModeratorControl);
  channel_->replyBytes(bad);
  EXPECT_EQ(*r3, (std::vector<int64_t>{2}));
  EXPECT_EQ(info_->severControltype(), 0);

  // Overlong and surrogate encodings are not UTF-8 either.
  for (SessionData enc : {SessionData{0xC0, 0xAF}, SessionData{0xED, 0xA0, 0x80}, SessionData{0xF4, 0x90, 0x80, 0x80}}) {
    // A valid reply followed by one bad sequence: C0 AF is an overlong "/", ED A0 80 is the
    // surrogate U+D800, and F4 90 80 80 is U+110000, one past the last code point.
    SessionData d(ok.begin(), ok.end());
    d.insert(d.end(), enc.begin(), enc.end());
    auto r = send(SessionRequestPlay);
    channel_->replyBytes(d);
    EXPECT_EQ(*r, (std::vector<int64_t>{2}));
  }
  // Valid multi-byte text is fine.
  EXPECT_EQ(exchange(SessionRequestPlay, "QRTSP/2.0 200 OK\r\nNote: \xE4\xBC\x9A\xF0\x9F\x98\x80\r\n"), 0);
}

// The session manager starts the heartbeat and the RTCP channel inside the OPTIONS completion;
// their first ACTIVE and greeting must already carry this reply's SSRC.
TEST_F(DispatchTest, OptionsCompletionSeesTheValuesOfItsOwnReply) {
  // What the OPTIONS completion can see at the moment it runs. The values are copied there, since
  // a look at info_ after the reply would also pass if they were stored too late.
  struct Seen {
    std::string active;
    int32_t greeting = 0;
    bool isBase = false, able = false;
    std::string device;
  };
  auto session = [&](const std::string& ssrc) {
    Seen seen;
    // The block refers to locals of this lambda, and the channel keeps it after the lambda
    // returns. No further reply may be played until another request has replaced it; the second
    // session does that by sending first.
    T::requestSocketTypeInfoStatusType(SessionRequestOptions, *info_, [&](int64_t r) {
      // A fatal assertion leaves just this block, not the test. The fields then keep their
      // defaults and the checks further down fail.
      ASSERT_EQ(r, 0);
      T::requestSocketTypeInfoStatusType(SessionRequestActive, *info_, nullptr);  // the heartbeat's first tick
      seen.active = channel_->sent().back().text;
      seen.greeting = info_->ssrcIntValue();
      seen.isBase = info_->isBase();
      seen.able = info_->MODERATOR_CONTROL_able();
      seen.device = info_->deviceName().value_or("");
    });
    // The block runs inside this call, so `seen` is filled when it returns. The heartbeat can be
    // sent from within it because the fake lets go of its lock before running a reply block.
    channel_->reply("QRTSP/2.0 200 OK\r\nSSRC:" + ssrc +
                    "\r\nVersion:2\r\nIsBase:true\r\ndlnarunning:0\r\nDevice:Hall\r\n\r\nPublic:MODERATOR_CONTROL\r\n\r\n");
    return seen;
  };

  const Seen first = session("4242");
  EXPECT_NE(first.active.find("\r\nSSRC: 4242\r\n\r"), std::string::npos) << first.active;
  EXPECT_EQ(first.greeting, 4242);  // greeting bytes 00 00 10 92
  EXPECT_TRUE(first.isBase);
  EXPECT_TRUE(first.able);
  EXPECT_EQ(first.device, "Hall");

  // A later session with another receiver must not carry the previous SSRC.
  const Seen second = session("9001");
  EXPECT_NE(second.active.find("\r\nSSRC: 9001\r\n\r"), std::string::npos) << second.active;
  // Both sessions use the same info_, so 4242 here would mean that the integer form was not
  // refreshed together with the text.
  EXPECT_EQ(second.greeting, 9001);
}

TEST_F(DispatchTest, AReplyBlockRunsForEveryFurtherChunk) {
  auto results = send(SessionRequestTeardown);
  channel_->reply("QRTSP/2.0 200 OK\r\n");
  channel_->reply("QRTSP/2.0 500 Error\r\n");
  // The channel does not drop the block after the first reply, and the handler judges each chunk
  // by itself: the 200 gives 0, the 500 gives 2.
  EXPECT_EQ(*results, (std::vector<int64_t>{0, 2}));
}

// ---- MODERATOR_CONTROL, ANNOUNCE, DESCRIBE, SETUP replies ------------------------------------

TEST_F(DispatchTest, ModeratorControlReplies) {
  // The result is 0 when the reply has "200 OK" or when its controltype is not zero, and 2
  // otherwise. A pushed request with controltype:2 therefore succeeds without a status, while the
  // same text with controltype:0 fails.
  struct Row {
    const char* reply;
    int64_t result;
    int64_t answer;
  };
  const Row rows[] = {
      {"QRTSP/2.0 200 OK\r\ncontroltype:1\r\ncontrolstatus:0\r\n", 0, 1},
      {"MODERATOR_CONTROL qrtsp://x QRTSP/2.0\r\ncontroltype:2\r\n", 0, 2},  // no 200 OK, non-zero answer
      {"MODERATOR_CONTROL qrtsp://x QRTSP/2.0\r\ncontroltype:0\r\n", 2, 0},
      {"MODERATOR_CONTROL qrtsp://x QRTSP/2.0\r\n", 2, 0},
      {"QRTSP/2.0 200 OK\r\n", 0, 0},
      {"QRTSP/2.0 200 OK\r\ncontroltype:1\r\ncontroltype:6\r\n", 0, 6},  // the last line wins
      {"QRTSP/2.0 400 Bad\r\ncontroltype\r\n", 2, 0},                    // no colon
      {"QRTSP/2.0 400 Bad\r\ncontroltype: 4\r\n", 0, 4},
      {"QRTSP/2.0 400 Bad\r\ncontroltype:5:x\r\n", 0, 5},
  };
  for (const auto& row : rows) {
    // No row expects 9, so a 0 in the table proves that the handler wrote it and did not just
    // leave the field alone.
    info_->setSeverControltype(9);
    EXPECT_EQ(exchange(SessionRequestModeratorControl, row.reply), row.result) << row.reply;
    EXPECT_EQ(info_->severControltype(), row.answer) << row.reply;
  }
}

TEST_F(DispatchTest, AnnounceReplies) {
  struct Row {
    const char* reply;
    int64_t result;
    int64_t castLines;
  };
  const Row rows[] = {
      {"QRTSP/2.0 200 OK\r\nShowCount:4\r\n", 0, 4},
      {"QRTSP/2.0 500 Error\r\nShowCount:3\r\n", 2, 3},  // a failed reply still counts
      {"QRTSP/2.0 200 OK\r\n", 0, 0},                    // absent: 0
      {"QRTSP/2.0 200 OK\r\nShowCount:2\r\nShowCount:5", 0, 5},
      {"QRTSP/2.0 200 OK\r\nShowCount\r\n", 0, 0},
  };
  for (const auto& row : rows) {
    // No row expects 1 either, so each count comes from the reply. The fourth row also shows that
    // the last ShowCount wins and needs no line break after it.
    info_->setCastLines(1);
    EXPECT_EQ(exchange(SessionRequestAnnounce, row.reply), row.result) << row.reply;
    EXPECT_EQ(info_->castLines(), row.castLines) << row.reply;
  }
}

TEST_F(DispatchTest, DescribeReplies) {
  struct Row {
    const char* reply;
    int64_t result;
    // Compared exactly. Whole sizes and fractions such as 720.25 survive single precision
    // unchanged, but 0.1 does not, hence the 0.1f in its row.
    double width, height;
  };
  const Row rows[] = {
      {"QRTSP/2.0 200 OK\r\nWidth:1920\r\nHeight:1080\r\n", 0, 1920, 1080},
      {"QRTSP/2.0 500 Error\r\nWidth\r\nHeight:720\r\n", 2, 0, 720},
      {"QRTSP/2.0 200 OK\r\n", 0, 0, 0},
      {"QRTSP/2.0 200 OK\r\nWidth:1280.5\r\nHeight:720.25\r\nWidth:1024\r\n", 0, 1024, 720.25},
      // Read in single precision.
      {"QRTSP/2.0 200 OK\r\nWidth:0.1\r\nHeight: 2.5\r\n", 0, static_cast<double>(0.1f), 2.5},
  };
  for (const auto& row : rows) {
    // A size that the reply leaves out becomes 0 and does not stay at this 1.
    info_->setDisCastWidth(1);
    info_->setDisCastHeight(1);
    EXPECT_EQ(exchange(SessionRequestDescribe, row.reply), row.result) << row.reply;
    EXPECT_EQ(info_->disCastWidth(), row.width) << row.reply;
    EXPECT_EQ(info_->disCastHeight(), row.height) << row.reply;
  }
}

TEST_F(DispatchTest, SetupReplies) {
  struct Row {
    const char* reply;
    int64_t result;
    int64_t port;
  };
  const Row rows[] = {
      {"QRTSP/2.0 200 OK\r\nTransport: QRTP/AVP/TCP;rtp_port=9000;rtcp_port=9001\r\n", 0, 9000},
      {"QRTSP/2.0 200 OK\r\nTransport: rtp_port=0;rtcp_port=1\r\n", 0, 8899},
      {"QRTSP/2.0 200 OK\r\nTransport: rtp_port=70000;rtcp_port=1\r\n", 0, 8899},
      {"QRTSP/2.0 200 OK\r\nTransport: rtp_port=-5;rtcp_port=1\r\n", 0, 8899},
      {"QRTSP/2.0 200 OK\r\nTransport: rtp_port=9000\r\n", 0, 8899},  // no ";rtcp_port" after it
      {"QRTSP/2.0 200 OK\r\nTransport: rtp_port=65535;rtcp_port=1\r\n", 0, 65535},
      {"QRTSP/2.0 200 OK\r\nTransport: rtp_port=1;rtcp_port=1\r\n", 0, 1},
      {"QRTSP/2.0 500 Error\r\nTransport: rtp_port=9100;rtcp_port=1\r\n", 2, 9100},
  };
  for (const auto& row : rows) {
    // Here a missing or unusable value keeps the old port, so 8899 in a row means "not changed".
    // The port is the text between "rtp_port=" and ";rtcp_port" and must lie in 1 to 65535: both
    // ends are stored, while 0, 70000 and -5 are refused. The status plays no part, as the 500 row
    // stores 9100.
    info_->setPORT_TCP(8899);
    EXPECT_EQ(exchange(SessionRequestSetup, row.reply), row.result) << row.reply;
    EXPECT_EQ(info_->PORT_TCP(), row.port) << row.reply;
  }
}

// ---- FILE_SETUP and the status-only replies --------------------------------------------------

TEST_F(DispatchTest, FileSetupReplies) {
  struct Row {
    const char* name;
    std::string reply;
    int64_t result;
    // The expected endpoint. On success the address is the service IP from SetUp, even if the
    // reply names another host. A line splits at its first colon, so "password:a:b" yields "a:b",
    // and the key must match exactly, so "port :1" sets nothing.
    std::string ip, port, user, pass, path;
  };
  // Every FILE_SETUP starts from an empty endpoint: what its reply leaves out stays empty, and
  // an earlier receiver's login ("old-...") never survives into it.
  const Row rows[] = {
      {"full reply; host is ignored; the password keeps its colon",
       "QRTSP/2.0 200 OK\r\nhost:10.9.9.9\r\nport:2121\r\nusername:pivra\r\npassword:a:b\r\n"
       "currentDirectory:/storage/emulated/0/Pivra\r\n",
       0, "192.168.1.20", "2121", "pivra", "a:b", "/storage/emulated/0/Pivra"},
      {"a line without a colon sets nothing", "QRTSP/2.0 200 OK\r\nport 2121\r\nusername:bob\r\n", 0,
       "192.168.1.20", "", "bob", "", ""},
      {"an anonymous server: only the port", "QRTSP/2.0 200 OK\r\nport:21\r\n", 0, "192.168.1.20", "21", "", "", ""},
      {"values are trimmed, a colon inside the password kept",
       "QRTSP/2.0 200 OK\r\nport: 2121\r\nusername: bob \r\npassword: s3cr:et\r\ncurrentDirectory:\t/pub \r\n", 0,
       "192.168.1.20", "2121", "bob", "s3cr:et", "/pub"},
      {"keys compare exactly", "QRTSP/2.0 200 OK\r\nPassword:x\r\nport :1\r\n", 0, "192.168.1.20", "", "", "", ""},
      {"a failed reply fills nothing", "QRTSP/2.0 500 Error\r\nport:21\r\nusername:bob\r\npassword:x\r\n", 2, "",
       "", "", "", ""},
  };
  for (const auto& row : rows) {
    // Leftovers of an earlier receiver, one per field, so that a field which is not cleared shows
    // up by name.
    info_->setFtpIp("old-ip");
    info_->setFtpPort("old-port");
    info_->setFtpName("old-user");
    info_->setFtpPass("old-pass");
    info_->setFtpPath("old-path");
    EXPECT_EQ(exchange(SessionRequestFileSetup, row.reply), row.result) << row.name;
    EXPECT_EQ(info_->ftpIp(), row.ip) << row.name;
    EXPECT_EQ(info_->ftpPort(), row.port) << row.name;
    EXPECT_EQ(info_->ftpName(), row.user) << row.name;
    EXPECT_EQ(info_->ftpPass(), row.pass) << row.name;
    EXPECT_EQ(info_->ftpPath(), row.path) << row.name;
  }

  // A further read reaching the same reply block: a success replaces the endpoint whole, a
  // failure leaves the granted one alone.
  auto results = send(SessionRequestFileSetup);
  channel_->reply("QRTSP/2.0 200 OK\r\nport:2121\r\nusername:sim\r\npassword:pw\r\ncurrentDirectory:/in\r\n");
  // A failure after a success must not empty the endpoint, yet the failed row in the table ends up
  // empty. Both hold because the clearing belongs to sending the request, not to handling a failed
  // reply.
  channel_->reply("QRTSP/2.0 400 Bad Request\r\n");
  EXPECT_EQ(*results, (std::vector<int64_t>{0, 2}));
  EXPECT_EQ(info_->ftpPass(), "pw");
  EXPECT_EQ(info_->ftpPath(), "/in");
  channel_->reply("QRTSP/2.0 200 OK\r\nport:21\r\n");
  EXPECT_EQ(info_->ftpPort(), "21");
  // The second success carried a port and nothing else, so the user "sim" and its password from
  // the first one have to go.
  EXPECT_EQ(info_->ftpName(), "");
  EXPECT_EQ(info_->ftpPass(), "");
}

TEST_F(DispatchTest, StatusOnlyReplies) {
  struct Row {
    int64_t type;
    const char* success;
    const char* failure;
  };
  const Row rows[] = {
      {SessionRequestPlay, "--- Play连接成功 ---", "--- Play连接失败 ---"},
      {SessionRequestTeardown, "--- Teardown连接成功 ---", "--- Teardown连接失败 ---"},
      {SessionRequestBye, "--- Bye连接成功 ---", "--- Bye连接失败 ---"},
      {SessionRequestFileAnnounce, "--- 获取ftp服务器数据成功 ---", "--- 获取ftp服务器数据失败 ---"},
      {SessionRequestFilePlay, "--- 打开ftp服务器数据文件成功 ---", "--- 打开ftp服务器数据文件失败 ---"},
  };
  for (const auto& row : rows) {
    // A new sink for each row, so a message logged for one type cannot satisfy the check of
    // another.
    test::CaptureSink sink;
    EXPECT_EQ(exchange(row.type, "QRTSP/2.0 200 OK\r\nCseq: 3\r\n"), 0) << row.type;
    EXPECT_TRUE(sink.contains(row.success)) << row.type;
    EXPECT_EQ(exchange(row.type, "QRTSP/2.0 404 Not Found\r\n"), 2) << row.type;
    EXPECT_TRUE(sink.contains(row.failure)) << row.type;
    // The handlers look for "200 OK" as a whole; the bare number is a failure.
    EXPECT_EQ(exchange(row.type, "QRTSP/2.0 200\r\n"), 2) << "200 without OK, type " << row.type;
  }
}

TEST_F(DispatchTest, TheFtpPasswordNeverReachesALogLine) {
  const std::string reply =
      "QRTSP/2.0 200 OK\r\nport:2121\r\nusername:pivra\r\npassword:s3cr:et\r\ncurrentDirectory:/pub\r\n";
  test::CaptureSink sink;
  EXPECT_EQ(exchange(SessionRequestFileSetup, reply), 0);
  // Fatal, because the log checks below mean something only if the password was really received
  // and stored.
  ASSERT_EQ(info_->ftpPass(), "s3cr:et");
  EXPECT_TRUE(sink.contains("--- FileSetup连接成功 ---"));
  // Searches for the part before the colon, so a password cut off at its colon would be found as
  // well.
  EXPECT_FALSE(sink.contains("s3cr"));
  EXPECT_FALSE(sink.contains("password")) << "the FILE_SETUP reply is not logged at all";

  // The same text reaching a handler that logs its reply is logged without the secret.
  sink.clear();
  // These three handlers log the reply they get, whatever request it belongs to, so a stray
  // FILE_SETUP text could reach the log through them. The results do not matter here.
  exchange(SessionRequestSetup, reply);
  exchange(SessionRequestModeratorControl, reply);
  exchange(SessionRequestAnnounce, reply);
  EXPECT_TRUE(sink.contains("--- Setup收到回调消息 ---"));
  // Shows that the text itself did get logged. Without this check, the missing password below
  // could simply mean that nothing was written.
  EXPECT_TRUE(sink.contains("username:pivra")) << "the rest of the reply is logged";
  EXPECT_FALSE(sink.contains("s3cr"));
}

}  // namespace
}  // namespace pivra
