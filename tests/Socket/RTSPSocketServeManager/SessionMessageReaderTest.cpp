// The session channel's message cutting: whatever reads the receiver's bytes come in, the same
// whole messages come out, in every layout a receiver may give its replies (empty lines inside
// a reply, LF line ends, a Content-Length counted either way or ending anywhere); what is no
// message is dropped, and a message too large is dropped whole without holding more than the
// limit, however TCP cut it.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Socket/RTSPSocketServeManager/SessionMessageReader.h"
#include "support/receiver/SessionScript.h"

namespace pivra {
namespace {

namespace replies = test::receiver::replies;
using test::receiver::ReceiverState;
using test::receiver::ReplyLayout;
using Message = SessionMessageReader::Message;

std::vector<uint8_t> bytes(const std::string& s) { return std::vector<uint8_t>(s.begin(), s.end()); }

// What came out: each message's text, an oversize one as "<oversize:" + its head + ">".
std::vector<std::string> texts(const std::vector<Message>& messages) {
  std::vector<std::string> out;
  for (const auto& m : messages) {
    std::string t(m.bytes.begin(), m.bytes.end());
    out.push_back(m.oversize ? "<oversize:" + t + ">" : t);
  }
  return out;
}

// Feeds `stream` in reads cut at `cuts` (offsets) with no pause between them, then the pause
// after the last read, and collects every message.
std::vector<std::string> read(SessionMessageReader& reader, const std::string& stream, const std::vector<size_t>& cuts) {
  std::vector<Message> out;
  size_t at = 0;
  auto feed = [&](size_t end) {
    for (auto& m : reader.append(bytes(stream.substr(at, end - at)))) out.push_back(std::move(m));
    at = end;
  };
  for (size_t c : cuts) feed(c);
  feed(stream.size());
  if (auto m = reader.endAtPause()) out.push_back(std::move(*m));
  return texts(out);
}

std::vector<size_t> everyByte(const std::string& s) {
  std::vector<size_t> cuts;
  for (size_t i = 1; i < s.size(); ++i) cuts.push_back(i);
  return cuts;
}

// The stream read whole, a byte at a time, and in two reads cut at every offset gives
// `expected` each time.
void expectEveryWayGives(const std::string& stream, const std::vector<std::string>& expected, const std::string& what) {
  {
    SessionMessageReader r;
    EXPECT_EQ(read(r, stream, {}), expected) << what << ", in one read";
  }
  {
    SessionMessageReader r;
    EXPECT_EQ(read(r, stream, everyByte(stream)), expected) << what << ", a byte at a time";
    EXPECT_EQ(r.buffered(), 0u) << what;
  }
  for (size_t cut = 1; cut < stream.size(); ++cut) {
    SessionMessageReader r;
    ASSERT_EQ(read(r, stream, {cut}), expected) << what << ", cut at " << cut;
  }
}

const std::string kPushed = replies::pushedModeratorControl("127.0.0.1", 2, 1, 0);

TEST(SessionMessageReader, EveryReplyLayoutComesOutWholeHoweverTheReadsCutIt) {
  for (const auto layout : {ReplyLayout::Blocks, ReplyLayout::DeviceFirst, ReplyLayout::OneBlock, ReplyLayout::LfLineEnds,
                            ReplyLayout::RequestStyleEnd, ReplyLayout::Utf16ContentLength,
                            ReplyLayout::RequestStyleBody}) {
    ReceiverState s;
    s.layout = layout;
    s.deviceName = "Salle de réunion 会議室 🎬";
    // OPTIONS with its empty lines, a heartbeat reply glued behind it, the receiver's own
    // message, and two replies in the layout: all in one stream.
    const std::vector<std::string> messages{replies::options(1, s), replies::heartbeat(2, 1, 1, layout), kPushed,
                                            replies::announce(3, 2, layout), replies::ok(4, {}, layout)};
    std::string stream;
    for (const auto& m : messages) stream += m;
    expectEveryWayGives(stream, messages, test::receiver::layoutName(layout));
  }
}

TEST(SessionMessageReader, AMessageEndsAtTheNextStartOrAtAPauseAfterALineEnd) {
  const std::string options = replies::options(1, ReceiverState{});
  {
    SCOPED_TRACE("the empty line inside a reply ends nothing");
    SessionMessageReader r;
    const size_t firstEmptyLine = options.find("\r\n\r\n") + 4;
    EXPECT_TRUE(r.append(bytes(options.substr(0, firstEmptyLine))).empty());
    EXPECT_TRUE(r.append(bytes(options.substr(firstEmptyLine))).empty());
    EXPECT_TRUE(r.pauseWouldEnd());
    const auto m = r.endAtPause();
    ASSERT_TRUE(m);
    EXPECT_EQ(std::string(m->bytes.begin(), m->bytes.end()), options);
    EXPECT_FALSE(r.endAtPause()) << "one message, once";
  }
  {
    SCOPED_TRACE("a pause inside a line waits for the rest of the line");
    SessionMessageReader r;
    EXPECT_TRUE(r.append(bytes("QRTSP/2.0 200 OK\r\nCseq: 1")).empty());
    EXPECT_FALSE(r.pauseWouldEnd());
    EXPECT_FALSE(r.endAtPause());
    EXPECT_TRUE(r.append(bytes("2\r\n")).empty());
    const auto m = r.endAtPause();
    ASSERT_TRUE(m);
    EXPECT_EQ(std::string(m->bytes.begin(), m->bytes.end()), "QRTSP/2.0 200 OK\r\nCseq: 12\r\n");
  }
  {
    SCOPED_TRACE("a start cut by the reads at the end of the stream");
    SessionMessageReader r;
    EXPECT_TRUE(r.append(bytes(replies::ok(5) + "QRTSP/2")).empty());
    EXPECT_FALSE(r.pauseWouldEnd()) << "the next message has begun";
    EXPECT_EQ(texts(r.append(bytes(".0 200 OK\r\nCseq: 6\r\n\r\n"))), std::vector<std::string>{replies::ok(5)});
  }
  {
    SCOPED_TRACE("a new connection starts afresh");
    SessionMessageReader r;
    EXPECT_TRUE(r.append(bytes(options.substr(0, 30))).empty());
    r.reset();
    EXPECT_EQ(r.buffered(), 0u);
    EXPECT_FALSE(r.endAtPause());
    EXPECT_EQ(read(r, replies::ok(7), {}), std::vector<std::string>{replies::ok(7)});
  }
}

TEST(SessionMessageReader, WhatIsNoMessageIsDroppedAndTheNextMessageStillComes) {
  const std::string play = replies::ok(6);
  const std::string heartbeat = replies::heartbeat(5, 1, 1);
  const struct {
    const char* name;
    std::string stream;
    std::vector<std::string> expected;
  } cases[] = {
      {"text before a reply", "garbage\r\n" + play, {play}},
      {"line ends between replies", play + "\r\n\r" + heartbeat, {play + "\r\n\r", heartbeat}},
      // What follows a reply up to the next start is that reply's.
      {"lines after a reply's empty line", play + "password=x\r\n", {play + "password=x\r\n"}},
      {"no empty line at all", "QRTSP/2.0 200 OK\r\nCseq: 3\r\n" + play, {"QRTSP/2.0 200 OK\r\nCseq: 3\r\n", play}},
      {"a start inside a line is no start", "QRTSP/2.0 200 OK\r\nX: QRTSP/2.0 1\r\n\r\n",
       {"QRTSP/2.0 200 OK\r\nX: QRTSP/2.0 1\r\n\r\n"}},
      {"junk ending inside a line before a start", "junkQRTSP/2.0 200 OK\r\n\r\n" + play, {play}},
      {"a start after a lone CR", "QRTSP/2.0 200 OK\r\nCseq: 3\r\n\r" + play, {"QRTSP/2.0 200 OK\r\nCseq: 3\r\n\r", play}},
      {"a Content-Length of 100 MB waits for nothing", "QRTSP/2.0 200 OK\r\nContent-Length: 100000000\r\n\r\nv=0\r\n",
       {"QRTSP/2.0 200 OK\r\nContent-Length: 100000000\r\n\r\nv=0\r\n"}},
  };
  for (const auto& k : cases) expectEveryWayGives(k.stream, k.expected, k.name);
}

TEST(SessionMessageReader, AMessageOverTheLimitGoesWholeHoweverTheReadsCutIt) {
  constexpr size_t kLimit = 4 * 1024;
  const std::string play = replies::ok(6);
  const std::string huge = "QRTSP/2.0 200 OK\r\nCseq: 5\r\nX: " + std::string(3 * kLimit, 'W') + "QRTSP/2.0 x\r\n\r\n";
  const std::string head = "<oversize:" + huge.substr(0, SessionMessageReader::kOversizeHead) + ">";
  const std::string stream = huge + play;
  const std::vector<std::string> expected{head, play};
  // Cut around the limit, inside the next start, in its line end, and at random places.
  std::vector<size_t> cuts{1, kLimit - 1, kLimit, kLimit + 1, huge.size() - 3, huge.size() - 1, huge.size(),
                           huge.size() + 5};
  for (size_t c = 7; c < stream.size(); c += 977) cuts.push_back(c);
  for (size_t cut : cuts) {
    SessionMessageReader r(kLimit);
    ASSERT_EQ(read(r, stream, {cut}), expected) << "cut at " << cut;
  }
  {
    SCOPED_TRACE("in 100-byte reads, never holding more than the limit and a read");
    SessionMessageReader r(kLimit);
    std::vector<std::string> out;
    for (size_t at = 0; at < stream.size(); at += 100) {
      for (auto& t : texts(r.append(bytes(stream.substr(at, 100))))) out.push_back(t);
      ASSERT_LE(r.buffered(), kLimit + 100);
    }
    if (auto m = r.endAtPause()) out.push_back(texts({*m})[0]);
    EXPECT_EQ(out, expected);
  }
  {
    SCOPED_TRACE("megabytes of one line, then its end and a pause");
    SessionMessageReader r(kLimit);
    EXPECT_TRUE(r.append(bytes("QRTSP/2.0 200 OK\r\nX: ")).empty());
    const std::string block(16 * 1024, 'W');
    for (int i = 0; i < 64; ++i) {
      ASSERT_TRUE(r.append(bytes(block)).empty());
      ASSERT_LE(r.buffered(), kLimit + block.size());
    }
    EXPECT_TRUE(r.append(bytes("\r\n")).empty());
    const auto m = r.endAtPause();
    ASSERT_TRUE(m);
    EXPECT_TRUE(m->oversize);
    EXPECT_EQ(read(r, play, {}), std::vector<std::string>{play});
  }
  {
    SCOPED_TRACE("a message that fits exactly");
    const std::string fits = "QRTSP/2.0 200 OK\r\nX: " + std::string(kLimit - 25, 'x') + "\r\n\r\n";
    ASSERT_EQ(fits.size(), kLimit);
    SessionMessageReader r(kLimit);
    EXPECT_EQ(read(r, fits + play, {}), (std::vector<std::string>{fits, play}));
  }
  {
    SCOPED_TRACE("a limit below a start's length: it counts as one start long");
    SessionMessageReader r(4);
    const std::string one = "QRTSP/2.0 200 OK\r\nCseq: 1\r\n\r\n", two = "QRTSP/2.0 200 OK\r\nCseq: 2\r\n\r\n";
    const auto out = read(r, one + two, {});
    ASSERT_EQ(out.size(), 2u);
    EXPECT_TRUE(out[0].starts_with("<oversize:QRTSP/2.0 ")) << out[0];
    EXPECT_TRUE(out[1].starts_with("<oversize:QRTSP/2.0 ")) << out[1];
  }
}

TEST(SessionMessageReader, EveryLineEndBecomesCrLfForTheParsers) {
  const struct {
    std::string in, out;
  } cases[] = {
      {"A:1\r\nB:2\r\n\r\n", "A:1\r\nB:2\r\n\r\n"},  // as it is
      {"A:1\nB:2\n\n", "A:1\r\nB:2\r\n\r\n"},          // LF alone
      {"A:1\r\nB:2\r\n\r", "A:1\r\nB:2\r\n\r\n"},     // a last CR LF CR
      {"A:1\rB:2\r\r", "A:1\r\nB:2\r\n\r\n"},          // CR alone
      {"A:1\n\r\nB", "A:1\r\n\r\nB"},                 // LF, then CR LF
      {"no line end", "no line end"},
  };
  for (const auto& c : cases) {
    const auto out = SessionMessageReader::withCrLfLineEnds(bytes(c.in));
    EXPECT_EQ(std::string(out.begin(), out.end()), c.out) << c.in;
  }
}

TEST(SessionMessageReader, CseqIsTheFirstCseqLineOfTheMessage) {
  const struct {
    std::string message;
    std::optional<int64_t> cseq;
  } cases[] = {
      {"QRTSP/2.0 200 OK\r\nCseq: 5\r\n\r\n", 5},
      {"QRTSP/2.0 200 OK\r\nCSeq:12\r\n\r\n", 12},
      {"QRTSP/2.0 200 OK\r\ncseq : 7\r\n\r\n", 7},
      {"QRTSP/2.0 200 OK\nCseq: 8\n\n", 8},
      {"QRTSP/2.0 200 OK\r\nDevice:x\r\n\r\nCseq: 3\r\n\r\n", 3},  // after an empty line inside
      {"QRTSP/2.0 200 OK\r\nCseq: x\r\n\r\n", std::nullopt},
      {"QRTSP/2.0 200 OK\r\nX-Cseq: 4\r\n\r\n", std::nullopt},
      {"QRTSP/2.0 200 OK\r\nCseq: 99999999999999999999\r\n\r\n", std::nullopt},
  };
  for (const auto& k : cases) EXPECT_EQ(SessionMessageReader::cseqOf(k.message), k.cseq) << k.message;
}

}  // namespace
}  // namespace pivra
