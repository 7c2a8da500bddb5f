// The session channel's message cutting: whatever reads the receiver's bytes come in, the same
// whole messages come out, and what is no message (or too large for one) is dropped without
// holding more than the limit.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Socket/RTSPSocketServeManager/SessionMessageReader.h"

namespace pivra {
namespace {

using Message = SessionMessageReader::Message;

Message bytes(const std::string& s) { return Message(s.begin(), s.end()); }

std::vector<std::string> texts(const std::vector<Message>& messages) {
  std::vector<std::string> out;
  for (const auto& m : messages) out.emplace_back(m.begin(), m.end());
  return out;
}

// Feeds `stream` in reads cut at `cuts` (offsets) and collects every message.
std::vector<std::string> read(SessionMessageReader& reader, const std::string& stream, const std::vector<size_t>& cuts) {
  std::vector<std::string> out;
  size_t at = 0;
  auto feed = [&](size_t end) {
    for (auto& t : texts(reader.append(bytes(stream.substr(at, end - at))))) out.push_back(t);
    at = end;
  };
  for (size_t c : cuts) feed(c);
  feed(stream.size());
  return out;
}

const std::string kPlay = "QRTSP/2.0 200 OK\r\nCseq: 6\r\n\r\n";
const std::string kHeartbeat = "QRTSP/2.0 200 OK\r\nCseq: 5\r\nConnection:ACTIVE\r\ntvcount:1\r\nShowCount:1\r\n\r\n";
const std::string kSetup = "QRTSP/2.0 200 OK\r\nCseq: 4\r\nTransport:QRTP/AVP/TCP;unicast;rtp_port=9123;rtcp_port=38769\r\n\r\n";
const std::string kPushed = "MODERATOR_CONTROL qrtsp://127.0.0.1 QRTSP/2.0\r\nCseq: 2\r\nsender:1\r\ncontroltype:1\r\n\r\n";
const std::string kWithBody = "QRTSP/2.0 200 OK\r\nCseq: 7\r\ncontent-length : 12\r\n\r\nv=0\r\n\r\ns=x\r\n";

TEST(SessionMessageReader, EveryWayTheBytesArriveGivesTheSameMessages) {
  const std::string stream = kSetup + kPlay + kHeartbeat + kPushed + kWithBody + kPlay;
  const std::vector<std::string> expected{kSetup, kPlay, kHeartbeat, kPushed, kWithBody, kPlay};
  {
    SCOPED_TRACE("all in one read (replies glued together)");
    SessionMessageReader r;
    EXPECT_EQ(read(r, stream, {}), expected);
  }
  {
    SCOPED_TRACE("a byte at a time");
    SessionMessageReader r;
    std::vector<size_t> cuts;
    for (size_t i = 1; i < stream.size(); ++i) cuts.push_back(i);
    EXPECT_EQ(read(r, stream, cuts), expected);
    EXPECT_EQ(r.buffered(), 0u);
  }
  // Two reads, cut at every offset: inside a start, a header, a blank line, a body.
  for (size_t cut = 1; cut < stream.size(); ++cut) {
    SessionMessageReader r;
    ASSERT_EQ(read(r, stream, {cut}), expected) << "cut at " << cut;
  }
}

TEST(SessionMessageReader, AnIncompleteMessageWaitsForTheRest) {
  SessionMessageReader r;
  EXPECT_TRUE(r.append(bytes(kSetup.substr(0, 20))).empty());
  // The header is whole, the body is not.
  EXPECT_TRUE(r.append(bytes(kSetup.substr(20) + kWithBody.substr(0, kWithBody.size() - 3))).size() == 1);
  EXPECT_EQ(texts(r.append(bytes(kWithBody.substr(kWithBody.size() - 3)))), std::vector<std::string>{kWithBody});
  // A new connection starts afresh.
  EXPECT_TRUE(r.append(bytes(kPlay.substr(0, 10))).empty());
  r.reset();
  EXPECT_EQ(r.buffered(), 0u);
  EXPECT_EQ(texts(r.append(bytes(kPlay))), std::vector<std::string>{kPlay});
}

TEST(SessionMessageReader, WhatIsNoMessageIsDroppedAndTheNextMessageStillComes) {
  const struct {
    const char* name;
    std::string stream;
    std::vector<std::string> expected;
  } cases[] = {
      {"text before a reply", "garbage\r\n" + kPlay, {kPlay}},
      {"line ends between replies", kPlay + "\r\n\r" + kHeartbeat, {kPlay, kHeartbeat}},
      {"text after a reply", kPlay + "password=x\r\n", {kPlay}},
      // A header that never gets its blank line ends where the next reply begins.
      {"no blank line", "QRTSP/2.0 200 OK\r\nCseq: 3\r\n" + kPlay, {"QRTSP/2.0 200 OK\r\nCseq: 3\r\n", kPlay}},
      // A reply start inside a line is no start.
      {"a start inside a line", "QRTSP/2.0 200 OK\r\nX: QRTSP/2.0 1\r\n\r\n", {"QRTSP/2.0 200 OK\r\nX: QRTSP/2.0 1\r\n\r\n"}},
  };
  for (const auto& k : cases) {
    SessionMessageReader r;
    EXPECT_EQ(read(r, k.stream, {}), k.expected) << k.name;
    SessionMessageReader bytewise;
    std::vector<size_t> cuts;
    for (size_t i = 1; i < k.stream.size(); ++i) cuts.push_back(i);
    EXPECT_EQ(read(bytewise, k.stream, cuts), k.expected) << k.name << ", a byte at a time";
  }
}

TEST(SessionMessageReader, NothingHoldsMoreThanTheLimit) {
  constexpr size_t kLimit = 64 * 1024;
  {
    SCOPED_TRACE("a header line of megabytes");
    SessionMessageReader r(kLimit);
    EXPECT_TRUE(r.append(bytes("QRTSP/2.0 200 OK\r\nX: ")).empty());
    const std::string block(16 * 1024, 'W');
    for (int i = 0; i < 256; ++i) {
      ASSERT_TRUE(r.append(bytes(block)).empty());
      ASSERT_LE(r.buffered(), kLimit + block.size());
    }
    EXPECT_EQ(texts(r.append(bytes("\r\n\r\n" + kPlay))), std::vector<std::string>{kPlay});
  }
  {
    SCOPED_TRACE("a body larger than the limit");
    SessionMessageReader r(kLimit);
    const std::string header = "QRTSP/2.0 200 OK\r\nContent-Length: 100000000\r\n\r\n";
    EXPECT_TRUE(r.append(bytes(header + std::string(1000, 'b'))).empty());
    EXPECT_EQ(r.buffered(), 0u);
    EXPECT_EQ(texts(r.append(bytes(std::string(kLimit, 'b') + kPlay))), std::vector<std::string>{kPlay});
  }
  {
    SCOPED_TRACE("a message that fits exactly");
    const std::string fits = "QRTSP/2.0 200 OK\r\nX: " + std::string(kLimit - 25, 'x') + "\r\n\r\n";
    ASSERT_EQ(fits.size(), kLimit);
    SessionMessageReader r(kLimit);
    EXPECT_EQ(texts(r.append(bytes(fits))), std::vector<std::string>{fits});
  }
}

TEST(SessionMessageReader, CseqIsReadFromTheHeaderOnly) {
  const struct {
    std::string message;
    std::optional<int64_t> cseq;
  } cases[] = {
      {"QRTSP/2.0 200 OK\r\nCseq: 5\r\n\r\n", 5},
      {"QRTSP/2.0 200 OK\r\nCSeq:12\r\n\r\n", 12},
      {"QRTSP/2.0 200 OK\r\ncseq : 7\r\n\r\n", 7},
      {"QRTSP/2.0 200 OK\r\nCseq: x\r\n\r\n", std::nullopt},
      {"QRTSP/2.0 200 OK\r\nX-Cseq: 4\r\n\r\n", std::nullopt},
      {"QRTSP/2.0 200 OK\r\n\r\nCseq: 3\r\n", std::nullopt},  // in the body
      {"QRTSP/2.0 200 OK\r\nCseq: 99999999999999999999\r\n\r\n", std::nullopt},
  };
  for (const auto& k : cases) EXPECT_EQ(SessionMessageReader::cseqOf(k.message), k.cseq) << k.message;
}

}  // namespace
}  // namespace pivra
