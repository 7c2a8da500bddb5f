/*
 * Stands in for both the socket layer and the receiver: it makes the managers' socket callbacks by
 * hand and answers their requests with canned replies. Session-channel callbacks run on that
 * channel's delegate queue, side-channel ones directly on the calling thread, and each step
 * settles before it returns so the next one sees its results. openSession() comes first, then
 * either startCast() or startReverse(), and their replies take their numbers from the state the
 * managers share.
 */
#include "fuzz_session.h"

#include "fuzz_support.h"
#include "protocol/SessionLinks.h"

namespace pivra::fuzz {

namespace replies {
// Each entry in lines must bring its own CRLF: the CRLF appended last then forms the blank line
// that ends the headers. With no lines, cseq 7 gives "Cseq: 7\r\n\r\n".
std::string ok(int cseq, const std::string& lines) {
  return "QRTSP/2.0 200 OK\r\nCseq: " + std::to_string(cseq) + "\r\n" + lines + "\r\n";
}
std::string options(int cseq) {
  return ok(cseq,
            "SSRC:305419896\r\nVersion:receiver v20210311\r\nIsBase:false\r\ndlnarunning:false\r\n"
            "Public:ACTIVE,MODERATOR_CONTROL,ANNOUNCE,DESCRIBE,SETUP,PLAY,BYE,TEARDOWN\r\nDevice:Fuzz Receiver\r\n");
}
std::string setup(int cseq, int rtpPort) {
  return ok(cseq, "Transport:QRTP/AVP/TCP;unicast;rtp_port=" + std::to_string(rtpPort) + ";rtcp_port=7002\r\n");
}
std::string moderatorControl(int cseq, int controltype) {
  return ok(cseq, "controltype:" + std::to_string(controltype) + "\r\ncontrolstatus:0\r\n");
}
}  // namespace replies

FuzzSession& FuzzSession::shared() {
  static FuzzSession* s = new FuzzSession;  // never destroyed: queues may still hold it at exit
  return *s;
}

FuzzSession::FuzzSession()
    : rtsp(RTSPSocketServeManager::create(info)),
      rtcp(RTCPSocketServeManager::create(info)),
      media(ScreenRecordSocketServeManager::create(info)),
      control(ControllSocketServeManager::create(info)),
      live(LiveSocketServeManager::create(info)) {
  rtsp->installAsSessionChannel();
  manager = TCPProtocolManager::create(info, sessionLinksFor(rtsp, rtcp, media, control, live));
}

void FuzzSession::settle() { fuzz::settle({rtsp->delegateQueue()}); }

void FuzzSession::sessionChunk(const std::vector<uint8_t>& chunk) {
  // This settles too, so the work the chunk caused has run before the pause is reported.
  sessionRead(chunk);
  // Then the stream pauses: what came up to a line end is a whole message.
  rtsp->delegateQueue()->sync([&] { rtsp->readPaused(); });
  settle();
}

void FuzzSession::sessionRead(const std::vector<uint8_t>& chunk) {
  // The socket hands chunks over on the channel's serial delegate queue.
  rtsp->delegateQueue()->sync([&] { rtsp->socketDidReadDataWithTag(rtsp->asyncSocket(), chunk, info.PORT_RTSP()); });
  settle();
}

void FuzzSession::sessionConnected() {
  rtsp->delegateQueue()->sync([&] { rtsp->socketDidConnectToHostPort(rtsp->asyncSocket(), "", 0); });
  settle();
}

void FuzzSession::sessionDropped() {
  rtsp->delegateQueue()->sync([&] { rtsp->socketDidDisconnectWithError(rtsp->asyncSocket(), nullptr); });
  settle();
}

void FuzzSession::sideConnected(SideChannelServeManager& channel) {
  channel.socketDidConnectToHostPort(channel.asyncSocket(), "", 0);
  settle();
}

void FuzzSession::sideDropped(SideChannelServeManager& channel) {
  channel.socketDidDisconnectWithError(channel.asyncSocket(), nullptr);
  settle();
}

void FuzzSession::sideChunk(SideChannelServeManager& channel, const std::vector<uint8_t>& chunk) {
  channel.socketDidReadDataWithTag(channel.asyncSocket(), chunk, 0);
  settle();
}

// info holds the number the next request will take: after request 4 it reads 5, and this gives 4.
// Settle before calling, or the request to be answered may not have been counted yet.
int FuzzSession::lastCseq() const { return int(info.Cseq() - 1); }

void FuzzSession::openSession() {
  // The connect fails at once; settling lets that failure play out before the connected callback
  // is made by hand.
  manager->connectRTSPWithIpBlock("", nullptr);
  settle();
  sessionConnected();
  sessionChunk(replies::options(lastCseq()));
  sideConnected(*rtcp);
}

void FuzzSession::startCast() {
  manager->beginCastReady();
  settle();
  // Handling one reply sends the next request, so lastCseq() is read afresh for each; a saved
  // number would answer an earlier request.
  sessionChunk(replies::ok(lastCseq(), "ShowCount:1\r\n"));
  sessionChunk(replies::setup(lastCseq(), 7001));
  sessionChunk(replies::ok(lastCseq()));
  sideConnected(*media);
  sideConnected(*control);
}

void FuzzSession::startReverse() {
  manager->sendBeginReverse(nullptr);
  settle();
  sessionChunk(replies::moderatorControl(lastCseq(), 1));
  sessionChunk(replies::ok(lastCseq(), "Width:1920\r\nHeight:1080\r\n"));
  sessionChunk(replies::setup(lastCseq(), 7001));
  sessionChunk(replies::ok(lastCseq()));
  sideConnected(*control);
  sideConnected(*live);
}

}  // namespace pivra::fuzz
