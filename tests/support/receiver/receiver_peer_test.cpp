// The scripted receiver against plain client sockets: what it answers, how it writes, what it
// records and how it drops channels.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <optional>
#include <string>

#include "support/loopback_peer/loopback_peer.h"
#include "support/receiver/ReceiverPeer.h"

namespace pivra::test::receiver {
namespace {

using namespace std::chrono_literals;

// A client socket connected to the peer, or null when the connect failed (errno kept).
std::unique_ptr<PeerConnection> connectTo(const std::string& address, uint16_t port, int* err = nullptr) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  ::inet_pton(AF_INET, address.c_str(), &a.sin_addr);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
    // Saved before close(), which may overwrite errno.
    if (err) *err = errno;
    ::close(fd);
    return nullptr;
  }
  return std::make_unique<PeerConnection>(fd);
}

// One recv() after the data is there: what a single read of the application would get.
std::string readOne(PeerConnection& c, std::chrono::milliseconds timeout = 20s, int* err = nullptr) {
  pollfd p{c.fd(), POLLIN, 0};
  // A timeout returns an empty string and leaves *err as it was, while an orderly end sets it to 0
  // and a failed recv() to its errno. A caller that starts with -1 can therefore tell the three
  // apart.
  if (::poll(&p, 1, static_cast<int>(timeout.count())) <= 0) return {};
  char buf[65536];
  ssize_t n = ::recv(c.fd(), buf, sizeof(buf), 0);
  if (n < 0 && err) *err = errno;
  if (n == 0 && err) *err = 0;
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

std::string options(int64_t cseq) {
  // The text ends in CR LF CR, the terminator of an OPTIONS request. That sequence must not occur
  // earlier, or the peer would cut the request there.
  return "OPTIONS qrtsp://127.0.0.9 QRTSP/2.0\r\nCseq: " + std::to_string(cseq) +
         "\r\nContent-Length: 10\r\nPublic:ACTIVE,MODERATOR_CONTROL\r\nContent-Type: application/sdp\r\n"
         "Version: sender v20210311\r\nModel: Desk\r\nuuid: x\r\nFrom: Desk\r\n\r";
}
std::string active(int64_t cseq) {
  return "ACTIVE qrtsp://127.0.0.9 QRTSP/2.0\r\nCseq: " + std::to_string(cseq) + "\r\nSSRC: 77\r\n\r";
}
std::string setup(int64_t cseq) {
  // SETUP needs the longer terminator CR LF CR LF CR, where ACTIVE above ends after CR LF CR.
  return "SETUP qrtsp://127.0.0.9 QRTSP/2.0\r\nCseq: " + std::to_string(cseq) + "\r\nSSRC: 77\r\n\r\n\r";
}

TEST(ReceiverPeerSession, AnswersEachRequestWithTheSuccessReplyAndRecordsIt) {
  ReceiverPeer peer;
  auto c = connectTo(peer.address(), 3056);
  ASSERT_TRUE(c);
  ASSERT_TRUE(c->sendAll(options(4)));
  const std::string reply = readOne(*c);
  EXPECT_NE(reply.find("QRTSP/2.0 200 OK\r\nCseq: 4\r\n"), std::string::npos) << reply;
  // The markers the sender cuts its values at.
  EXPECT_NE(reply.find("SSRC:1122334455\r\nVersion:"), std::string::npos);
  EXPECT_NE(reply.find("IsBase:false\r\ndlnarunning"), std::string::npos);
  EXPECT_NE(reply.find("Device:Pivra Test Receiver\r\n\r\n"), std::string::npos);

  // The record is waited for first because at(0) throws on an empty list.
  ASSERT_TRUE(peer.waitForRequests("OPTIONS", 1));
  const auto r = peer.requests("OPTIONS").at(0);
  EXPECT_EQ(r.cseq, 4);
  EXPECT_EQ(r.url, "127.0.0.9");
  EXPECT_EQ(r.header("Model").value_or("?"), "Desk");
  EXPECT_EQ(r.header("From").value_or("?"), "Desk");
  // rfind() limited to position 0 is a prefix test: the body has to start right after the
  // Content-Type line.
  EXPECT_EQ(r.body().rfind("Version: sender", 0), 0u);
  // Connections are numbered from 1 in accept order, and this peer has accepted just one.
  EXPECT_EQ(r.connection, 1);
}

TEST(ReceiverPeerSession, SplitsRequestsThatShareAReadAndWritesEachReplyOnItsOwn) {
  ReceiverPeer peer;
  auto c = connectTo(peer.address(), 3056);
  ASSERT_TRUE(c);
  // Two requests in one write, and a SETUP whose five-byte end is split over two writes.
  ASSERT_TRUE(c->sendAll(active(1) + setup(2).substr(0, 40)));
  ASSERT_TRUE(peer.waitForRequests("ACTIVE", 1));
  const std::string first = readOne(*c);
  EXPECT_NE(first.find("Connection:ACTIVE"), std::string::npos) << first;
  EXPECT_NE(first.find("tvcount:1\r\nShowCount:1"), std::string::npos);
  // The first 40 bytes of setup(2) stop right after "Cseq:", so no terminator has arrived and the
  // peer must hold the piece back instead of recording it.
  EXPECT_TRUE(peer.requests("SETUP").empty());

  ASSERT_TRUE(c->sendAll(setup(2).substr(40)));
  ASSERT_TRUE(peer.waitForRequests("SETUP", 1));
  // The raw text must equal the request byte for byte, which shows that the held piece and the
  // later one were joined with nothing lost or added.
  EXPECT_EQ(peer.requests("SETUP")[0].raw, setup(2));
  // A total of 2 rules out an extra request with an empty method made from a fragment.
  EXPECT_EQ(peer.requests().size(), 2u);
  const std::string second = readOne(*c);
  EXPECT_NE(second.find("rtp_port=8899;rtcp_port=38769"), std::string::npos) << second;
}

TEST(ReceiverPeerSession, BackToBackMessagesLeaveInSeparateWrites) {
  ReceiverPeer peer;
  // Scripted before the client connects, so the answer is in place when the request arrives.
  peer.answerNext("ACTIVE", Answer::success().thenText("second message"));
  auto c = connectTo(peer.address(), 3056);
  ASSERT_TRUE(c);
  ASSERT_TRUE(c->sendAll(active(1)));
  // A reader that keeps up gets one message per read.
  const std::string first = readOne(*c);
  EXPECT_NE(first.find("Connection:ACTIVE"), std::string::npos);
  EXPECT_EQ(first.find("second message"), std::string::npos) << "two messages came in one read";
  EXPECT_EQ(readOne(*c), "second message");
}

TEST(ReceiverPeerSession, GluedAnswersShareAWriteAndPiecedOnesComeInSeveral) {
  ReceiverPeer peer;
  // The glued heartbeat is a fixed text with Cseq 3, while the reply before it echoes the
  // request's Cseq 4, so the two parts can be told apart in the joined read.
  peer.answerNext("PLAY", Answer::success().glued(Answer::text(replies::heartbeat(3, 1, 1))));
  peer.answerNext("SETUP", Answer::success().inPieces(3, 40ms));
  auto c = connectTo(peer.address(), 3056);
  ASSERT_TRUE(c);
  ASSERT_TRUE(c->sendAll("PLAY qrtsp://a QRTSP/2.0\r\nCseq: 4\r\nSSRC: 1\r\n\r\n\r"));
  // Equality, not a search: one read must hold both messages in this order and nothing more.
  EXPECT_EQ(readOne(*c), replies::ok(4) + replies::heartbeat(3, 1, 1));

  ASSERT_TRUE(c->sendAll(setup(5)));
  // The default state leaves both SETUP ports at 0, which stands for the peer's own ports, so the
  // expected text is built from those.
  const std::string whole = replies::setup(5, peer.port(Channel::Media), peer.port(Channel::Rtcp));
  std::vector<std::string> reads;
  std::string got;
  while (got.size() < whole.size()) {
    const std::string piece = readOne(*c);
    // An empty piece means a timeout or a closed connection. Without this check the loop would go
    // on reading, as got would never reach the full size.
    ASSERT_FALSE(piece.empty());
    reads.push_back(piece);
    got += piece;
  }
  EXPECT_EQ(got, whole);
  ASSERT_EQ(reads.size(), 3u) << "a reader that keeps up gets one piece per read";
  // The subtraction is unsigned, so this passes only when the first piece is as long as the last
  // or one byte longer. A longer last piece would wrap round to a huge number and fail.
  EXPECT_LE(reads[0].size() - reads[2].size(), 1u);  // (nearly) equal pieces
}

TEST(ReceiverPeerSession, ScriptedAnswersQueuePerMethodBeforeTheStandingOne) {
  ReceiverPeer peer;
  peer.answerNext("OPTIONS", Answer::codeWrong());
  peer.answerNext("OPTIONS", Answer::busy());
  peer.answerAlways("OPTIONS", Answer::failure());
  peer.answerNext("ACTIVE", Answer::silence());
  peer.answerAlways("PLAY", Answer::text("QRTSP/2.0 200 OK\r\nX: custom\r\n\r\n"));
  auto c = connectTo(peer.address(), 3056);
  ASSERT_TRUE(c);

  // The two queued OPTIONS answers are used up by requests 1 and 2, and the standing failure then
  // serves 3 and 4. ACTIVE has one queued silence and no standing answer, so request 6 falls back
  // to the normal success reply. The order of the rows matters, since all of them share one peer
  // and one connection.
  struct Case {
    std::string request;
    std::string expected;  // empty: no reply
  } cases[] = {
      {options(1), "QRTSP/2.0 406 Code"},
      {options(2), "QRTSP/2.0 501"},
      {options(3), "QRTSP/2.0 400"},
      {options(4), "QRTSP/2.0 400"},
      {active(5), ""},
      {active(6), "Connection:ACTIVE"},
      {"PLAY qrtsp://a QRTSP/2.0\r\nCseq: 7\r\nSSRC: 1\r\n\r\n\r", "X: custom"},
  };
  for (const auto& k : cases) {
    ASSERT_TRUE(c->sendAll(k.request));
    // Expected silence costs the full timeout, so it gets a short one. For an expected reply
    // 3000ms is only an upper bound, as the read returns when data comes.
    const std::string got = readOne(*c, k.expected.empty() ? 150ms : 3000ms);
    if (k.expected.empty()) {
      EXPECT_EQ(got, "") << k.request;
    } else {
      EXPECT_NE(got.find(k.expected), std::string::npos) << k.request << " -> " << got;
    }
  }
}

TEST(ReceiverPeerSession, DelayedAnswerThenPushThenCloseInThatOrder) {
  ReceiverPeer peer;
  peer.answerNext("TEARDOWN", Answer::success()
                                  .after(300ms)
                                  .then(Answer::text(replies::pushedModeratorControl(peer.address(), 9, 1, 0)))
                                  .then(Answer::close()));
  auto c = connectTo(peer.address(), 3056);
  ASSERT_TRUE(c);
  // Taken before the send, so the measured span includes the whole of the peer's 300ms delay.
  const auto sent = std::chrono::steady_clock::now();
  ASSERT_TRUE(c->sendAll("TEARDOWN qrtsp://a QRTSP/2.0\r\nCseq: 3\r\nSSRC: 1\r\n\r"));
  // Read to the end, timing the first byte: a reader that comes late gets answer and push in
  // one read, and a short poll for silence would time the reader, not the peer.
  std::string got;
  std::optional<std::chrono::steady_clock::time_point> firstByte;
  int err = -1;
  // Reads until an empty result. Pieces with data leave err at -1, so it ends as 0 only if the
  // peer closed the stream in order; a timeout would keep the -1 and a reset would store its
  // errno.
  for (std::string piece; !(piece = readOne(*c, 20s, &err)).empty();) {
    if (!firstByte) firstByte = std::chrono::steady_clock::now();
    got += piece;
  }
  EXPECT_EQ(err, 0) << "expected an orderly end of stream";
  ASSERT_TRUE(firstByte) << "no answer";
  EXPECT_GE(*firstByte - sent, 290ms) << "the answer came before its delay";
  // The answer is found by the request's Cseq 3 and the push by its method name, so their order
  // can be checked even when both came in one read.
  const size_t answer = got.find("200 OK\r\nCseq: 3"), push = got.find("MODERATOR_CONTROL");
  ASSERT_NE(answer, std::string::npos) << got;
  ASSERT_NE(push, std::string::npos) << got;
  EXPECT_LT(answer, push) << got;
  const std::string pushed = got.substr(push);
  EXPECT_NE(pushed.find("sender"), std::string::npos);
  EXPECT_NE(pushed.find("controltype:1"), std::string::npos);
  // The client may see the end of the stream before the peer has recorded it, so the event is read
  // only after this wait.
  ASSERT_TRUE(peer.waitForClosed(Channel::Session, 1));
  EXPECT_EQ(peer.events(Channel::Session).back().kind, ConnectionEvent::ClosedByReceiver);
}

TEST(ReceiverPeerChannels, DropAndResetOnCommand) {
  ReceiverPeer peer;
  auto a = connectTo(peer.address(), 38769);
  auto b = connectTo(peer.address(), 38767);
  ASSERT_TRUE(a && b);
  // connect() can return before the peer has accepted the connection. Without these waits, the
  // drop or reset below could come when the peer has no connection to act on.
  ASSERT_TRUE(peer.waitForConnections(Channel::Control, 1));
  ASSERT_TRUE(peer.waitForConnections(Channel::Rtcp, 1));

  peer.drop(Channel::Rtcp);
  int err = -1;
  EXPECT_EQ(readOne(*a, 20s, &err), "");
  // 0 means recv() saw an orderly end of stream, as a FIN gives. The reset below must show up as
  // ECONNRESET instead.
  EXPECT_EQ(err, 0);

  peer.reset(Channel::Control);
  // Set back to -1 so that the 0 left by the first read cannot pass for a result of the second.
  err = -1;
  EXPECT_EQ(readOne(*b, 20s, &err), "");
  EXPECT_EQ(err, ECONNRESET);
  ASSERT_TRUE(peer.waitForClosed(Channel::Control, 1));
  EXPECT_EQ(peer.events(Channel::Control).back().kind, ConnectionEvent::ResetByReceiver);
  // The client sees the end as soon as the socket closes; the peer records it right after.
  ASSERT_TRUE(peer.waitForClosed(Channel::Rtcp, 1));
  EXPECT_EQ(peer.events(Channel::Rtcp).back().kind, ConnectionEvent::ClosedByReceiver);
  EXPECT_EQ(peer.openConnectionCount(Channel::Rtcp) + peer.openConnectionCount(Channel::Control), 0);
}

TEST(ReceiverPeerChannels, StopListeningRefusesConnectsUntilStartedAgain) {
  ReceiverPeer peer;
  peer.stopListening(Channel::Session);
  EXPECT_FALSE(peer.isListening(Channel::Session));
  int err = 0;
  // With no listening socket on the port the connect is refused at once, and connectTo returns
  // null with the errno kept in err.
  EXPECT_FALSE(connectTo(peer.address(), 3056, &err));
  EXPECT_EQ(err, ECONNREFUSED);
  peer.startListening(Channel::Session);
  auto c = connectTo(peer.address(), 3056);
  ASSERT_TRUE(c);
  EXPECT_TRUE(peer.waitForConnections(Channel::Session, 1));
}

TEST(ReceiverPeerChannels, RecordsEveryChannelWithTimesAndPushesOnTheNewestConnection) {
  ReceiverPeer peer;
  // The order fixes the indexes used below: clients[1] is RTCP, clients[2] is control and
  // clients[3] is media.
  const std::pair<Channel, uint16_t> ports[] = {
      {Channel::Session, 3056}, {Channel::Rtcp, 38769}, {Channel::Control, 38767}, {Channel::Media, 8899}};
  std::vector<std::unique_ptr<PeerConnection>> clients;
  for (auto [ch, port] : ports) {
    EXPECT_EQ(peer.port(ch), port);
    clients.push_back(connectTo(peer.address(), port));
    ASSERT_TRUE(clients.back());
  }
  const Bytes payload = patternBytes(200000, 5);
  ASSERT_TRUE(clients[3]->sendAll(payload));
  // The explicit length is needed because the data starts with a zero byte; a view made from the
  // plain literal would be empty.
  ASSERT_TRUE(clients[1]->sendAll(std::string_view("\x00\x00\x00\x07", 4)));
  // TCP may deliver the 200000 bytes in many chunks, so the test waits for the byte count and not
  // for a number of reads.
  ASSERT_TRUE(peer.waitForBytes(Channel::Media, payload.size()));
  ASSERT_TRUE(peer.waitForBytes(Channel::Rtcp, 4));
  EXPECT_EQ(peer.bytes(Channel::Media), payload);
  EXPECT_EQ(peer.bytes(Channel::Rtcp), (Bytes{0, 0, 0, 7}));
  EXPECT_TRUE(peer.bytes(Channel::Control).empty());

  const auto chunks = peer.chunks(Channel::Media);
  // Starts at 1 because each chunk's time is compared with that of the chunk before it. Equal
  // times are allowed.
  for (size_t i = 1; i < chunks.size(); ++i) {
    EXPECT_LE(chunks[i - 1].at, chunks[i].at);
    EXPECT_EQ(chunks[i].connection, 1);
  }

  // A second RTCP connection: pushes go to it, the first stays silent.
  auto second = connectTo(peer.address(), 38769);
  // The push must come after the second connection is accepted, or the first would still be the
  // newest and receive it.
  ASSERT_TRUE(peer.waitForConnections(Channel::Rtcp, 2));
  ASSERT_TRUE(peer.push(Channel::Rtcp, Bytes{1, 2, 3}));
  EXPECT_EQ(readOne(*second), std::string("\x01\x02\x03", 3));
  EXPECT_EQ(readOne(*clients[1], 100ms), "");

  clients[2].reset();  // the application closes the control channel
  ASSERT_TRUE(peer.waitForClosed(Channel::Control, 1));
  const auto ev = peer.events(Channel::Control);
  // Exactly two events: the accept and the close by the client, with nothing recorded twice.
  ASSERT_EQ(ev.size(), 2u);
  EXPECT_EQ(ev[0].kind, ConnectionEvent::Accepted);
  EXPECT_EQ(ev[1].kind, ConnectionEvent::ClosedByApp);
  // With its only connection closed, the control channel has nobody to push to, and push() reports
  // that by returning false.
  EXPECT_FALSE(peer.push(Channel::Control, Bytes{1}));
}

TEST(ReceiverPeerChannels, EphemeralPortsAreReportedAndNamedInTheSetupReply) {
  ReceiverOptions o;
  // Port 0 lets the system choose a free port, so the real numbers are known only from
  // peer.port().
  o.sessionPort = o.rtcpPort = o.controlPort = o.mediaPort = 0;
  ReceiverPeer peer(o);
  for (auto ch : kAllChannels) EXPECT_NE(peer.port(ch), 0) << channelName(ch);
  auto c = connectTo(peer.address(), peer.port(Channel::Session));
  ASSERT_TRUE(c);
  ASSERT_TRUE(c->sendAll(setup(1)));
  const std::string reply = readOne(*c);
  // The reply has to name the ports really in use; the fixed defaults 8899 and 38769 would send
  // the application to the wrong place.
  EXPECT_NE(reply.find("rtp_port=" + std::to_string(peer.port(Channel::Media)) + ";rtcp_port=" +
                       std::to_string(peer.port(Channel::Rtcp))),
            std::string::npos)
      << reply;
}

TEST(ReceiverPeerChannels, HandlersSeeEveryChunkOfTheirChannelAndMayAnswer) {
  // What a later RTCP handler does: echo what it reads.
  struct Echo : ChannelHandler {
    void onData(ConnectionContext& ctx, const Bytes& chunk) override { ctx.send(chunk); }
  };
  ReceiverPeer peer;
  // Installed before the client connects, so the handler is there for the first chunk.
  peer.setChannelHandler(Channel::Rtcp, std::make_shared<Echo>());
  auto c = connectTo(peer.address(), 38769);
  ASSERT_TRUE(c);
  ASSERT_TRUE(c->sendAll(std::string_view("state")));
  EXPECT_EQ(readOne(*c), "state");
  // The peer goes on recording with a handler installed, and it records only what the client sent:
  // the echoed copy does not appear.
  EXPECT_EQ(peer.bytes(Channel::Rtcp), (Bytes{'s', 't', 'a', 't', 'e'}));
}

}  // namespace
}  // namespace pivra::test::receiver
