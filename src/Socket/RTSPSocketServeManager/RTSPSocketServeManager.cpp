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
  if (deadlineTimer_) deadlineTimer_->cancel();
  if (readPauseTimer_) readPauseTimer_->cancel();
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
  std::weak_ptr<RTSPSocketServeManager> weak = m;
  m->deadlineTimer_ = dispatch::createTimer(m->delegateQueue_);
  m->deadlineTimer_->setEventHandler([weak] {
    if (auto self = weak.lock()) self->deadlinePassed();
  });
  m->deadlineTimer_->resume();
  m->readPauseTimer_ = dispatch::createSteadyTimer(m->delegateQueue_);
  m->readPauseTimer_->setEventHandler([weak] {
    if (auto self = weak.lock()) self->readPaused();
  });
  m->readPauseTimer_->resume();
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
  connectWithHostPort(host, port, session_.load(), is_reConnecting_ ? reConnectCount() : 0);
}

void RTSPSocketServeManager::connectWithHostPort(const std::string& host, int32_t port, uint64_t session,
                                                 int32_t attemptNumber) {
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
  Attempt attempt{portSuccessBlock(), session, is_reConnecting_.load()};
  attempt.number = attemptNumber;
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
      if (attempt.session == self->session_.load()) self->giveUpIfDone(attempt.number);
    } else if (attempt.block) {
      attempt.block(false);
    }
  });
}

void RTSPSocketServeManager::socketDidConnectToHostPort(const stream::TarvexSocketPtr&, const std::string&, uint16_t) {
  LOG_INFO(" --- RTSP --- 端口连接成功");
  reader_.reset();
  readPauseTimer_->setTimer(dispatch::Duration::max(), dispatch::Duration::zero());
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
  if (reconnect && !is_reConnecting_) {
    LOG_INFO(" --- RTSP --- an attempt that came back after the reconnection ended: closed");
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
  ++connection_;
  // Heartbeats unanswered on the old connection say nothing about this one.
  activityCount_ = 0;
  queueRead();

  if (!is_reConnecting_) {
    setReConnectCount(0);
    // The home window's overlay stays until the OPTIONS reply says how the connect went.
    if (block) block(true);
    return;
  }
  // What an earlier attempt's connection was asked gets no answer here.
  std::vector<Handlers> lost;
  {
    std::lock_guard lock(mutex_);
    for (const auto id : router_.failRouting(SessionReplyRouter::Routing::Reconnection)) {
      if (const auto it = handlers_.find(id); it != handlers_.end()) lost.push_back(std::move(it->second));
    }
    routerChanged();
  }
  for (auto& h : lost) {
    if (h.timedOut) h.timedOut();
  }
  // An attempt has succeeded only once its replay is done: the count, the overlay and the
  // reconnect routing stay until then.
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
  const uint64_t connection = connection_.load();
  // Sent while the reconnect routing is on, so its reply reaches this handler (which the
  // dispatcher's OPTIONS parsing runs after storing the new SSRC and the rest); only then is
  // the reconnection over.
  request(SessionRequestOptions, [weak, connection](int64_t) {
    if (auto self = weak.lock()) self->replayDone(connection);
  });
}

bool RTSPSocketServeManager::replayLasts(uint64_t connection) const {
  // A time-out of a replayed request closes its connection, and a new connect starts its own.
  return connection == connection_.load() && is_reConnecting_.load() && !asyncSocket()->isDisconnected();
}

void RTSPSocketServeManager::replayDone(uint64_t connection) {
  if (!replayLasts(connection)) return;
  LOG_INFO(" --- RTSP --- 重连成功");
  setReConnectCount(0);
  is_reConnecting_ = false;
  views::overlayService()->hideLoading();
}

void RTSPSocketServeManager::screenReconnect(bool) {
  std::weak_ptr<RTSPSocketServeManager> weak = weak_from_this();
  const uint64_t connection = connection_.load();
  dispatch::globalQueue()->async([weak, connection] {
    auto self = weak.lock();
    if (!self) return;
    dispatch::QueuePtr q;
    {
      std::lock_guard lock(self->mutex_);
      if (!self->screenReconnectQueue_) self->screenReconnectQueue_ = dispatch::createSerialQueue("rtsp.screenReconnect");
      q = self->screenReconnectQueue_;
    }
    q->async([weak, connection] {
      auto self = weak.lock();
      if (!self || !self->replayLasts(connection)) return;
      // Each step waits for the reply of the one before and goes on whatever it says; the
      // dispatcher's parsers store the new SSRC, castLines and PORT_TCP on the way. A step left
      // unanswered ends the attempt (its time-out closed the connection): the chain stops.
      self->request(SessionRequestOptions, [weak, connection](int64_t) {
        auto self = weak.lock();
        if (!self || !self->replayLasts(connection)) return;
        self->request(SessionRequestAnnounce, [weak, connection](int64_t) {
          auto self = weak.lock();
          if (!self || !self->replayLasts(connection)) return;
          self->request(SessionRequestSetup, [weak, connection](int64_t) {
            auto self = weak.lock();
            if (!self || !self->replayLasts(connection)) return;
            self->request(SessionRequestPlay, [weak, connection](int64_t) {
              auto self = weak.lock();
              if (!self || !self->replayLasts(connection)) return;
              post(kRTSPConnectState, int64_t{0});
              self->replayDone(connection);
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
  SessionReplyRouter::Request r;
  if (cseq >= 0) r.cseq = cseq;
  r.replyDue = static_cast<bool>(timedOut);
  // The moderator's decision after "wait" carries the number of whatever request it saw last.
  r.anyCseq = std::string_view(reinterpret_cast<const char*>(data.data()), data.size()).starts_with("MODERATOR_CONTROL ");
  {
    std::lock_guard lock(mutex_);
    const auto routing = this->routing();
    const auto id = router_.sent(r, routing, dispatch::now());
    handlers_[id] = Handlers{std::move(success), std::move(timedOut), routing, r.cseq, connection_.load()};
    routerChanged();
  }
  write(data);
}

SessionReplyRouter::Routing RTSPSocketServeManager::routing() const {
  return is_reConnecting_ ? SessionReplyRouter::Routing::Reconnection : SessionReplyRouter::Routing::Session;
}

size_t RTSPSocketServeManager::pendingRequestCount() const {
  std::lock_guard lock(mutex_);
  return router_.pendingCount();
}

void RTSPSocketServeManager::routerChanged() {
  std::erase_if(handlers_, [this](const auto& h) { return !router_.mayReach(h.first); });
  const auto next = router_.nextDeadline();
  if (!next) {
    deadlineTimer_->setTimer(dispatch::Duration::max(), dispatch::Duration::zero());
    return;
  }
  deadlineTimer_->setTimer(std::max(*next - dispatch::now(), dispatch::Duration::zero()), dispatch::Duration::zero());
}

void RTSPSocketServeManager::deadlinePassed() {
  std::vector<std::pair<SessionReplyRouter::RequestId, Handlers>> overdue;
  {
    std::lock_guard lock(mutex_);
    for (const auto id : router_.expire(dispatch::now())) {
      if (const auto it = handlers_.find(id); it != handlers_.end()) overdue.emplace_back(id, std::move(it->second));
    }
    routerChanged();
  }
  for (auto& [id, h] : overdue) requestFailed(id, h);
}

void RTSPSocketServeManager::requestFailed(SessionReplyRouter::RequestId id, const Handlers& h) {
  LOG_WARN(" --- RTSP --- no reply to Cseq {} within {} s ---", h.cseq.value_or(-1),
           std::chrono::duration_cast<std::chrono::seconds>(kReplyTimeout).count());
  // The replay of a reconnection that goes unanswered is a failed attempt: its connection
  // goes, and the next tick tries again (or the channel gives up).
  if (h.routing == SessionReplyRouter::Routing::Reconnection && h.connection == connection_.load() &&
      is_reConnecting_ && !isDisConnect()) {
    LOG_INFO(" --- RTSP --- the reconnection's replay got no reply: the attempt failed");
    disconnect();
  }
  if (h.timedOut) h.timedOut();
}

void RTSPSocketServeManager::forgetRequests() {
  std::lock_guard lock(mutex_);
  router_.forget();
  handlers_.clear();
  routerChanged();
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
  handleMessages(reader_.append(data));
  // Each read moves the pause on; a message held to a line end is whole once the pause passes.
  readPauseTimer_->setTimer(reader_.pauseWouldEnd() ? kReadPause : dispatch::Duration::max(), dispatch::Duration::zero());
}

void RTSPSocketServeManager::readPaused() {
  if (auto m = reader_.endAtPause()) handleMessages({std::move(*m)});
}

void RTSPSocketServeManager::handleMessages(const std::vector<SessionMessageReader::Message>& messages) {
  const uint64_t session = session_.load();
  for (const auto& message : messages) {
    // A handler that ended the session (a failed OPTIONS closes the channel) ends the read too.
    if (session_.load() != session) break;
    handleMessage(message);
  }
}

void RTSPSocketServeManager::handleMessage(const SessionMessageReader::Message& message) {
  const std::vector<uint8_t> bytes = SessionMessageReader::withCrLfLineEnds(message.bytes);
  const std::string text(bytes.begin(), bytes.end());
  const bool decoded = isValidUtf8(text);
  SessionReplyRouter::Route route;
  Handlers target;
  {
    std::lock_guard lock(mutex_);
    route = router_.route(text, decoded || message.oversize, routing());
    if (route.kind == SessionReplyRouter::Route::Reply) {
      if (message.oversize) router_.fail(route.request);
      if (const auto it = handlers_.find(route.request); it != handlers_.end()) target = it->second;
      routerChanged();
    }
  }
  if (message.oversize) {
    // Only its head is here: what it would have said is lost, and so is the reply it was.
    if (route.kind != SessionReplyRouter::Route::Reply) return;
    LOG_WARN(" --- RTSP --- the reply to request {} was too large: it failed ---", route.request);
    if (target.timedOut) target.timedOut();
    return;
  }
  switch (route.kind) {
    case SessionReplyRouter::Route::Heartbeat: {
      --activityCount_;
      LOG_INFO("----- 心跳 -----");
      SessionReplyBlock block;
      {
        std::lock_guard lock(mutex_);
        block = infoDataBlock_;
      }
      if (block) block(bytes);
      return;
    }
    case SessionReplyRouter::Route::Pushed:
      post(kRTSPConnectState, bytes);
      return;
    case SessionReplyRouter::Route::Dropped: {
      const auto cseq = decoded ? SessionMessageReader::cseqOf(text) : std::nullopt;
      LOG_INFO(" --- RTSP --- {} (Cseq {}) dropped", route.why, cseq ? std::to_string(*cseq) : std::string("none"));
      return;
    }
    case SessionReplyRouter::Route::Reply:
      break;
  }
  if (!target.block) return;
  const bool reconnecting = is_reConnecting_;
  LOG_INFO(" --- {} --- 收到消息： {}", reconnecting ? "重连RTSP" : "RTSP", forLog(text, decoded));
  target.block(bytes);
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
  Attempt attempt;
  {
    std::lock_guard lock(mutex_);
    if (!attempts_.empty()) {
      attempt = std::move(attempts_.front());
      attempts_.pop_front();
    } else {
      attempt = Attempt{portSuccessBlock_, session_.load(), is_reConnecting_.load(), info_.is_connectRtsp()};
      attempt.number = attempt.reconnect ? reConnectCount() : 0;
    }
  }
  // What came up to a line end before the close is whole: the receiver's last reply, unless
  // its session was stopped meanwhile.
  if (attempt.session == session_.load()) readPaused();
  reader_.reset();
  readPauseTimer_->setTimer(dispatch::Duration::max(), dispatch::Duration::zero());
  if (!attempt.replaced && !attempt.connected && !attempt.reconnect && attempt.block) {
    // A connect outside a reconnection failed.
    attempt.block(false);
  }
  info_.setIs_connectRtsp(false);
  if (!attempt.replaced && attempt.session == session_.load() && attempt.reconnect) giveUpIfDone(attempt.number);
}

void RTSPSocketServeManager::giveUpIfDone(int32_t attemptNumber) {
  // Only the end of the last attempt's own connection: one begun before it may end while the
  // last is still on its way.
  if (attemptNumber < kMaxReconnectAttempts) return;
  if (!is_reConnecting_.exchange(false)) return;  // given up already, or no reconnection
  LOG_INFO(" --- RTSP --- 重连放弃");
  views::overlayService()->hideLoading();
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
  fcConnectTimerStart(session, reConnectCount());
}

void RTSPSocketServeManager::fcConnectTimerStart() { fcConnectTimerStart(session_.load(), reConnectCount()); }

std::string RTSPSocketServeManager::reconnectingText() const {
  const std::string name = info_.deviceName().value_or("");
  return views::filledIn(views::LocalizedString(kKeyReconnecting), {{"name", name.empty() ? ip() : name}});
}

void RTSPSocketServeManager::fcConnectTimerStart(uint64_t session, int32_t attemptNumber) {
  std::weak_ptr<RTSPSocketServeManager> weak = weak_from_this();
  dispatch::mainQueue()->async([weak, session, attemptNumber] {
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
    self->connectWithHostPort(self->ip(), static_cast<int32_t>(self->port_.load()), session, attemptNumber);
  });
}

}  // namespace pivra
