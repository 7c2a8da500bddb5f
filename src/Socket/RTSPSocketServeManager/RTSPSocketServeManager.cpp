#include "Socket/RTSPSocketServeManager/RTSPSocketServeManager.h"

#include <algorithm>
#include <string_view>

#include "Socket/RTSPSocketServeManager/TCPSocketRequest.h"
#include "platform/log/log.h"
#include "platform/notify/notify.h"
#include "platform/text/text.h"
#include "views/core/LocalizedString.h"
#include "views/core/OverlayService.h"

namespace pivra {

namespace {

// A chunk that is not strict UTF-8 decodes to no text, so no routing test matches it.
using text::isValidUtf8;

// What a log line may show of a chunk: its text without secrets.
std::string forLog(const std::string& text, bool decoded) { return decoded ? log::redact(text) : std::string("(null)"); }

// What the reconnect overlay says; "{name}" is the receiver's.
constexpr const char* kKeyReconnecting = "reconnectingTo";

void post(const char* name, std::any object = {}) { notify::NotificationCenter::defaultCenter().post(name, std::move(object)); }

}  // namespace

// ---- creation ------------------------------------------------------------------------------

RTSPSocketServeManager::RTSPSocketServeManager(Token, NetServiceInfo& info)
    : info_(info), delegateQueue_(dispatch::createSerialQueue("RTSPSocketServeManager")) {}

RTSPSocketServeManager::~RTSPSocketServeManager() {
  cancelConnectTimer();
  if (asyncSocket()) asyncSocket()->disconnect();
}

std::shared_ptr<RTSPSocketServeManager> RTSPSocketServeManager::create(NetServiceInfo& info) {
  auto m = std::make_shared<RTSPSocketServeManager>(Token{}, info);
  // One serial delegate queue: the chunks of a connection are handled one at a time, in order.
  auto socket = stream::TarvexSocket::initWithDelegateDelegateQueue(m, m->delegateQueue_);
  // The connection stays up when the receiver ends only its sending side.
  socket->setAutoDisconnectOnClosedReadStream(false);
  m->setAsyncSocket(std::move(socket));
  m->setReConnectCount(0);
  return m;
}

const std::shared_ptr<RTSPSocketServeManager>& RTSPSocketServeManager::sharedInstance() {
  static const auto* instance = [] {
    auto* p = new std::shared_ptr<RTSPSocketServeManager>(create(NetServiceInfo::sharedManager()));
    (*p)->installAsSessionChannel();
    return p;
  }();
  return *instance;
}

void RTSPSocketServeManager::installAsSessionChannel() { TCPSocketRequest::setSessionChannel(shared_from_this()); }

void RTSPSocketServeManager::setLoadingCancelledBlock(std::function<void()> block) {
  std::lock_guard lock(mutex_);
  loadingCancelledBlock_ = std::move(block);
}

std::string RTSPSocketServeManager::ip() const {
  std::lock_guard lock(mutex_);
  return ip_;
}

SessionConnectBlock RTSPSocketServeManager::portSuccessBlock() const {
  std::lock_guard lock(mutex_);
  return portSuccessBlock_;
}

// ---- connecting ----------------------------------------------------------------------------

void RTSPSocketServeManager::startConnectWithHostPortSuccess(const std::string& host, int64_t, SessionConnectBlock success) {
  {
    std::lock_guard lock(mutex_);
    portSuccessBlock_ = std::move(success);
    ip_ = host;
  }
  port_ = info_.PORT_RTSP();
  info_.setServiceIP(host);
  // A new session: nothing of an earlier one's reconnection, heartbeat or requests counts for it.
  ++session_;
  forgetRequests();
  is_reConnecting_ = false;
  setReConnectCount(0);
  activityCount_ = 0;
  connectWithHostPort(host, static_cast<int32_t>(port_.load()));
}

void RTSPSocketServeManager::connectWithHostPort(const std::string& host, int32_t port) {
  connectWithHostPort(host, port, session_.load());
}

void RTSPSocketServeManager::connectWithHostPort(const std::string& host, int32_t port, uint64_t session) {
  LOG_INFO("----- RTSP ----- 开始连接:{}", port);
  const auto& socket = asyncSocket();
  if (!socket->isDisconnected()) {
    // The old connection (or attempt) makes way for the new one; its end is no failure of
    // the new connect.
    {
      std::lock_guard lock(mutex_);
      if (!attempts_.empty()) attempts_.back().replaced = true;
    }
    socket->disconnect();
  }
  const Attempt attempt{portSuccessBlock(), session, is_reConnecting_.load()};
  {
    // Recorded before the connect starts: its outcome may arrive at once.
    std::lock_guard lock(mutex_);
    attempts_.push_back(attempt);
  }
  stream::SocketError error;
  if (socket->connectToHostOnPortWithTimeoutError(host, static_cast<uint16_t>(port & 0xFFFF), kConnectTimeout, &error)) {
    return;
  }
  {
    std::lock_guard lock(mutex_);
    attempts_.pop_back();  // no callback comes for a connect that did not start
  }
  LOG_INFO(" --- RTSP --- 连接错误:{}", error.text);
  // Outside a reconnection the connect block must still learn the outcome; during one, the
  // attempt counts as failed.
  std::weak_ptr<RTSPSocketServeManager> weak = weak_from_this();
  delegateQueue_->async([weak, attempt] {
    auto self = weak.lock();
    if (!self) return;
    if (attempt.reconnect) {
      if (attempt.session == self->session_.load()) self->giveUpIfDone();
    } else if (attempt.block) {
      attempt.block(false);
    }
  });
}

void RTSPSocketServeManager::socketDidConnectToHostPort(const stream::TarvexSocketPtr&, const std::string&, uint16_t) {
  LOG_INFO(" --- RTSP --- 端口连接成功");
  reader_.reset();
  SessionConnectBlock block;
  uint64_t session = session_.load();
  bool reconnect = is_reConnecting_.load();
  {
    std::lock_guard lock(mutex_);
    if (!attempts_.empty()) {
      attempts_.front().connected = true;
      block = attempts_.front().block;
      session = attempts_.front().session;
      reconnect = attempts_.front().reconnect;
    } else {
      block = portSuccessBlock_;
    }
  }
  // Begun for a session that was stopped (or replaced) since, or a reconnection that comes
  // back after the session ended: nobody wants this connection.
  if (session != session_.load()) {
    LOG_INFO(" --- RTSP --- a connect of a stopped session: closed");
    disconnect();
    return;
  }
  if (reconnect && is_reConnecting_ && info_.rtspStatusType() == SessionStatusNone) {
    LOG_INFO(" --- RTSP --- reconnected after the session ended: closed");
    is_reConnecting_ = false;
    views::overlayService()->hideLoading();
    disconnect();
    return;
  }
  info_.setIs_connectRtsp(true);
  setReConnectCount(0);
  // Heartbeats unanswered on the old connection say nothing about this one.
  activityCount_ = 0;
  queueRead();
  views::overlayService()->hideLoading();

  if (!is_reConnecting_) {
    if (block) block(true);
    return;
  }
  switch (info_.rtspStatusType()) {
    case SessionStatusConnected:
      replayOptions();
      break;
    case SessionStatusCasting:
    case SessionStatusPaused:
      screenReconnect(false);
      break;
    case SessionStatusReverse:
      post(kRTSPConnectState, int64_t{0});
      replayOptions();
      break;
    default:
      break;
  }
}

void RTSPSocketServeManager::replayOptions() {
  std::weak_ptr<RTSPSocketServeManager> weak = weak_from_this();
  // Sent while the reconnect routing is on, so its reply reaches this handler (which the
  // dispatcher's OPTIONS parsing runs after storing the new SSRC and the rest); only then is
  // the reconnection over.
  request(SessionRequestOptions, [weak](int64_t) {
    if (auto self = weak.lock()) self->is_reConnecting_ = false;
  });
}

void RTSPSocketServeManager::screenReconnect(bool) {
  std::weak_ptr<RTSPSocketServeManager> weak = weak_from_this();
  dispatch::globalQueue()->async([weak] {
    auto self = weak.lock();
    if (!self) return;
    dispatch::QueuePtr q;
    {
      std::lock_guard lock(self->mutex_);
      if (!self->screenReconnectQueue_) self->screenReconnectQueue_ = dispatch::createSerialQueue("rtsp.screenReconnect");
      q = self->screenReconnectQueue_;
    }
    q->async([weak] {
      auto self = weak.lock();
      if (!self) return;
      // Each step waits for the reply of the one before and goes on whatever it says; the
      // dispatcher's parsers store the new SSRC, castLines and PORT_TCP on the way.
      self->request(SessionRequestOptions, [weak](int64_t) {
        auto self = weak.lock();
        if (!self) return;
        self->request(SessionRequestAnnounce, [weak](int64_t) {
          auto self = weak.lock();
          if (!self) return;
          self->request(SessionRequestSetup, [weak](int64_t) {
            auto self = weak.lock();
            if (!self) return;
            self->request(SessionRequestPlay, [weak](int64_t) {
              auto self = weak.lock();
              if (!self) return;
              post(kRTSPConnectState, int64_t{0});
              self->is_reConnecting_ = false;
            });
          });
        });
      });
    });
  });
}

void RTSPSocketServeManager::request(int64_t type, std::function<void(int64_t)> block) {
  TCPSocketRequest::requestSocketTypeInfoStatusType(type, info_, std::move(block));
}

// ---- reading and writing -----------------------------------------------------------------

void RTSPSocketServeManager::queueRead() { asyncSocket()->readDataWithTimeoutTag(-1, port_.load()); }

void RTSPSocketServeManager::write(const SessionData& data) {
  asyncSocket()->writeDataWithTimeoutTagInfo(data, -1, port_.load(), "RTSPSocketServeManager");
}

void RTSPSocketServeManager::sendMessageToServicePortSuccess(const SessionData& data, int64_t port, SessionReplyBlock success) {
  const auto cseq = SessionMessageReader::cseqOf(std::string_view(reinterpret_cast<const char*>(data.data()), data.size()));
  sendRequestToService(data, port, cseq.value_or(-1), std::move(success), nullptr);
}

void RTSPSocketServeManager::sendRequestToService(const SessionData& data, int64_t, int64_t cseq, SessionReplyBlock success,
                                                  SessionTimeoutBlock timedOut) {
  auto r = std::make_shared<PendingRequest>();
  if (cseq >= 0) r->cseq = cseq;
  r->block = std::move(success);
  r->timedOut = std::move(timedOut);
  if (r->timedOut) {
    r->timer = dispatch::createTimer(delegateQueue_);
    std::weak_ptr<RTSPSocketServeManager> weak = weak_from_this();
    std::weak_ptr<PendingRequest> weakRequest = r;
    r->timer->setEventHandler([weak, weakRequest] {
      auto self = weak.lock();
      auto request = weakRequest.lock();
      if (self && request) self->requestTimedOut(request);
    });
    r->timer->setTimer(kReplyTimeout, dispatch::Duration::zero());
  }
  {
    std::lock_guard lock(mutex_);
    (is_reConnecting_ ? latestReconnecting_ : latest_) = r;
    pending_.push_back(r);
    prunePending();
  }
  if (r->timer) r->timer->resume();
  write(data);
}

size_t RTSPSocketServeManager::pendingRequestCount() const {
  std::lock_guard lock(mutex_);
  return pending_.size();
}

void RTSPSocketServeManager::prunePending() {
  std::erase_if(pending_, [this](const PendingPtr& r) {
    const bool waitedFor = r->timedOut && !r->answered;
    return !waitedFor && r != latest_ && r != latestReconnecting_;
  });
}

RTSPSocketServeManager::PendingPtr RTSPSocketServeManager::replyTarget(std::optional<int64_t> cseq) {
  PendingPtr target;
  dispatch::TimerPtr timer;
  {
    std::lock_guard lock(mutex_);
    if (cseq) {
      const auto it =
          std::find_if(pending_.rbegin(), pending_.rend(), [&](const PendingPtr& r) { return r->cseq == cseq; });
      if (it != pending_.rend()) target = *it;
    } else {
      target = is_reConnecting_ ? latestReconnecting_ : latest_;
    }
    if (!target) return nullptr;
    if (!target->answered) {
      target->answered = true;
      timer = std::move(target->timer);
      prunePending();
    }
  }
  if (timer) timer->cancel();
  return target;
}

void RTSPSocketServeManager::requestTimedOut(const PendingPtr& r) {
  {
    std::lock_guard lock(mutex_);
    if (!r->live || r->answered) return;
    r->live = false;
    std::erase(pending_, r);
    if (latest_ == r) latest_.reset();
    if (latestReconnecting_ == r) latestReconnecting_.reset();
  }
  LOG_WARN(" --- RTSP --- no reply to Cseq {} within {} s ---", r->cseq.value_or(-1),
           std::chrono::duration_cast<std::chrono::seconds>(kReplyTimeout).count());
  r->timedOut();
}

void RTSPSocketServeManager::forgetRequests() {
  std::deque<PendingPtr> forgotten;
  {
    std::lock_guard lock(mutex_);
    forgotten.swap(pending_);
    latest_.reset();
    latestReconnecting_.reset();
    for (auto& r : forgotten) r->live = false;
  }
  for (auto& r : forgotten) {
    if (r->timer) r->timer->cancel();
  }
}

void RTSPSocketServeManager::sendActiveToServicePortSuccess(const SessionData& data, int64_t, SessionReplyBlock) {
  write(data);
}

void RTSPSocketServeManager::writeToTCPWithData(const SocketData& data) { write(data); }

void RTSPSocketServeManager::activeInfo(SessionReplyBlock block) {
  std::lock_guard lock(mutex_);
  infoDataBlock_ = std::move(block);
}

void RTSPSocketServeManager::socketDidReadDataWithTag(const stream::TarvexSocketPtr&, const stream::Data& data, int64_t) {
  // Exactly one read is pending from the connect on; the next is queued before this chunk is
  // handled, and the serial delegate queue hands over the chunks one at a time.
  queueRead();
  const uint64_t session = session_.load();
  for (const auto& message : reader_.append(data)) {
    // A handler that ended the session (a failed OPTIONS closes the channel) ends the read too.
    if (session_.load() != session) break;
    handleMessage(message);
  }
}

void RTSPSocketServeManager::handleMessage(const SessionData& message) {
  const std::string text(message.begin(), message.end());
  const bool decoded = isValidUtf8(text);
  const std::string_view t = decoded ? std::string_view(text) : std::string_view();

  if (t.find("Connection:ACTIVE") != std::string_view::npos) {
    --activityCount_;
    LOG_INFO("----- 心跳 -----");
    SessionReplyBlock block;
    {
      std::lock_guard lock(mutex_);
      block = infoDataBlock_;
    }
    if (block) block(message);
    return;
  }
  if (t.rfind("MODERATOR_CONTROL", 0) == 0 && t.find("sender") != std::string_view::npos) {
    post(kRTSPConnectState, std::vector<uint8_t>(message));
    return;
  }
  const auto cseq = SessionMessageReader::cseqOf(text);
  const PendingPtr target = replyTarget(cseq);
  if (!target) {
    if (cseq) LOG_INFO(" --- RTSP --- a reply for no pending request (Cseq {}) dropped", *cseq);
    else LOG_INFO(" --- RTSP --- a reply with no request dropped");
    return;
  }
  if (!target->block) return;
  const bool reconnecting = is_reConnecting_;
  LOG_INFO(" --- {} --- 收到消息： {}", reconnecting ? "重连RTSP" : "RTSP", forLog(text, decoded));
  target->block(message);
  if (!reconnecting) LOG_INFO(" --- RTSP --- 收到消息： 回调了");
}

void RTSPSocketServeManager::socketDidWriteDataWithTag(const stream::TarvexSocketPtr&, int64_t) {
  // A read is always pending while connected (queued at the connect and after each read).
}

// ---- closing -------------------------------------------------------------------------------

void RTSPSocketServeManager::disconnect() { asyncSocket()->disconnect(); }

bool RTSPSocketServeManager::isDisConnect() { return asyncSocket()->isDisconnected(); }

void RTSPSocketServeManager::stop() {
  ++session_;
  cancelConnectTimer();
  // Their replies will not come on a closed channel; the session they belong to is over.
  forgetRequests();
  // The next session starts from zero. The end of the connection closed here is judged by its
  // own record: it reports a failure only for a connect outside a reconnection.
  is_reConnecting_ = false;
  setReConnectCount(0);
  activityCount_ = 0;
  disconnect();
}

void RTSPSocketServeManager::socketDidDisconnectWithError(const stream::TarvexSocketPtr& sock, const stream::SocketError*) {
  if (!sock) return;  // the socket is going away with the manager
  LOG_INFO(" --- RTSP ---  断开");
  reader_.reset();
  Attempt attempt;
  {
    std::lock_guard lock(mutex_);
    if (!attempts_.empty()) {
      attempt = std::move(attempts_.front());
      attempts_.pop_front();
    } else {
      attempt = Attempt{portSuccessBlock_, session_.load(), is_reConnecting_.load(), info_.is_connectRtsp()};
    }
  }
  if (!attempt.replaced && !attempt.connected && !attempt.reconnect && attempt.block) {
    // A connect outside a reconnection failed.
    attempt.block(false);
  }
  info_.setIs_connectRtsp(false);
  if (!attempt.replaced && attempt.session == session_.load()) giveUpIfDone();
}

void RTSPSocketServeManager::giveUpIfDone() {
  if (reConnectCount() < kMaxReconnectAttempts) return;
  if (!is_reConnecting_.exchange(false)) return;  // given up already, or no reconnection
  LOG_INFO(" --- RTSP --- 重连放弃");
  if (auto block = portSuccessBlock()) block(false);
  post(kRTSPConnectState, int64_t{2});
  post(kRefreshDeviceList);
}

// ---- heartbeat and reconnection ------------------------------------------------------------

void RTSPSocketServeManager::starSendActive() {
  std::weak_ptr<RTSPSocketServeManager> weak = weak_from_this();
  // Claiming the timer first makes the check and the start one step.
  const bool started = startConnectTimer("_activityQueue", kActiveInterval, kActiveInterval, [weak] {
    auto self = weak.lock();
    if (!self) return;
    LOG_INFO("心跳回调");
    self->sendActive();
  });
  if (!started) return;
  activityCount_ = 0;
  setReConnectCount(0);
  is_reConnecting_ = false;
  sendActive();
}

void RTSPSocketServeManager::sendActive() {
  // This tick belongs to the session it began in: an attempt it starts is void once stop() or
  // a new session came in between (the user cancelled or disconnected meanwhile).
  const uint64_t session = session_.load();
  if (info_.is_connectRtsp()) {
    request(SessionRequestActive, nullptr);
    if (++activityCount_ > 2) {
      // The third ACTIVE in a row without a reply: the receiver is lost.
      activityCount_ = 0;
      info_.setIs_connectRtsp(false);
      post(kRTSPReconnect);
      is_reConnecting_ = true;
      disconnect();
    }
  }

  if (info_.rtspStatusType() == SessionStatusNone || !asyncSocket()->isDisconnected()) return;
  LOG_INFO("心跳重连: {}", reConnectCount());
  if (reConnectCount() >= kMaxReconnectAttempts) return;
  if (session_.load() != session) return;
  // Set before the attempt is on its way, so its connect finds the reconnection going on.
  is_reConnecting_ = true;
  setReConnectCount(reConnectCount() + 1);
  fcConnectTimerStart(session);
}

void RTSPSocketServeManager::fcConnectTimerStart() { fcConnectTimerStart(session_.load()); }

std::string RTSPSocketServeManager::reconnectingText() const {
  const std::string name = info_.deviceName().value_or("");
  return views::filledIn(views::LocalizedString(kKeyReconnecting), {{"name", name.empty() ? ip() : name}});
}

void RTSPSocketServeManager::fcConnectTimerStart(uint64_t session) {
  std::weak_ptr<RTSPSocketServeManager> weak = weak_from_this();
  dispatch::mainQueue()->async([weak, session] {
    auto self = weak.lock();
    if (!self) return;
    if (self->session_.load() != session) {
      // Stopped, or a new session started, since the tick: this attempt is not wanted.
      return;
    }
    LOG_INFO(" --- RTSP ---  重新连接");
    views::overlayService()->showLoadingWithText(self->reconnectingText(), [weak](bool finished) {
      if (finished) return;
      auto self = weak.lock();
      if (!self) return;
      std::function<void()> cancelled;
      {
        std::lock_guard lock(self->mutex_);
        cancelled = self->loadingCancelledBlock_;
      }
      LOG_INFO(" --- RTSP --- 重连取消");
      if (cancelled) cancelled();
      else self->stop();
    });
    self->connectWithHostPort(self->ip(), static_cast<int32_t>(self->port_.load()), session);
  });
}

}  // namespace pivra
