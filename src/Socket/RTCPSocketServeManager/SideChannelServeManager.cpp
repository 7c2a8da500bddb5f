/*
 * Keeps a side connection to a receiver alive: it connects, holds writes back until a greeting has
 * gone out, cuts reads into frames and retries on a timer, with one settings table per channel
 * kind. On a greeted channel, the socket's connect callback and then the greeting move link_ from
 * Connecting through AwaitingGreeting to Open. A disconnect returns it to Idle and may start the
 * timer, whose ticks reach connectLocked by way of the main queue. link_ and the waiting writes
 * share mutex_; generation_ and pendingEnds_ tell current work from stale. setUp() makes the
 * socket, so it must run before a connect.
 */
#include "Socket/RTCPSocketServeManager/SideChannelServeManager.h"

#include <algorithm>

#include "platform/log/log.h"
#include "protocol/PointerInputQueue.h"

namespace pivra {

using namespace std::chrono_literals;

namespace {

// RTCP is retried in whatever session status as long as this holds; the other three channels ask
// for a certain status too.
bool sessionUp(const NetServiceInfo& i) { return i.is_connectRtsp(); }

SideChannelPolicy makeRtcp() {
  SideChannelPolicy p;
  p.kind = SideChannelKind::Rtcp;
  p.delegateQueueLabel = "RTCPSocketServeManager";
  p.autoDisconnectOnClosedReadStream = false;
  p.restartWhenBusy = true;
  p.readBeforeConnectBlock = true;
  p.frameSize = 14;
  p.timerLabel = "_rtcpReConnectFCQueue";
  // Ticks fall about 1 s, 6 s and 11 s after the timer starts, while the other channels try at
  // once.
  p.firstTick = 1s;
  p.interval = 5s;
  p.mayReconnect = sessionUp;
  p.logConnecting = "----- RTCP ----- 开始连接:";
  p.logConnectError = "----- RTCP ----- 连接错误:";
  p.logDisconnected = "----- RTCP ----- 断开 ------";
  p.logConnected = "----- RTCP ----- 端口连接成功 ------";
  p.logReconnect = "----- RTCP ----- 重新连接 -----";
  return p;
}

SideChannelPolicy makeMedia() {
  SideChannelPolicy p;
  p.kind = SideChannelKind::Media;
  // No queue is created under this label because the delegate runs on the main queue; it still
  // goes along with each write.
  p.delegateQueueLabel = "ScreenRecordSocketServeManager";
  p.delegateOnMainQueue = true;
  p.autoDisconnectOnClosedReadStream = true;
  // Without a greeting link_ is Open as soon as a connect begins, so writes made while connecting
  // go straight to the socket instead of into waiting_.
  p.greeted = false;
  p.writeTimeout = 5.0;
  p.readBeforeConnectBlock = false;
  p.readOnce = true;
  p.timerLabel = "_ScreenRecordSocketServequeue";
  p.firstTick = 0s;
  p.interval = 1s;
  p.mayReconnect = [](const NetServiceInfo& i) {
    return i.rtspStatusType() == SessionStatusCasting && i.is_connectRtsp();
  };
  p.logConnecting = "---- 录屏直播推流 ---- 开始连接:";
  p.logConnectError = "---- 录屏直播推流 ---- 连接错误:";
  p.logDisconnected = "---- 录屏直播推流 ---- 断开";
  p.logConnected = "---- 录屏直播推流 ---- 端口连接成功";
  p.logReconnect = "---- 录屏直播推流 ---- 重新连接----";
  // The cast's packets: never reordered or thinned here; the capture pauses on a full buffer
  // and a write that waits 5 s closes the channel.
  p.boundedWrites = false;
  return p;
}

SideChannelPolicy makeControl() {
  SideChannelPolicy p;
  p.kind = SideChannelKind::Control;
  p.delegateQueueLabel = "ControllSocketServeManager";
  p.readBeforeConnectBlock = true;
  p.frameSize = 8;
  p.timerLabel = "_controllReConnectFCQueue";
  p.firstTick = 0s;
  p.interval = 2s;
  p.mayReconnect = [](const NetServiceInfo& i) {
    // Read once, so that all three comparisons judge the same status. Unlike media, this channel
    // is also retried while paused or in reverse.
    const auto s = i.rtspStatusType();
    return i.is_connectRtsp() && (s == SessionStatusCasting || s == SessionStatusReverse || s == SessionStatusPaused);
  };
  p.logConnecting = "---- Controll ----- 开始连接:";
  p.logConnectError = "---- Controll ----- 连接错误:";
  p.logDisconnected = "---- Controll -----断开------";
  p.logConnected = "---- Controll -----端口连接成功------";
  p.logReconnect = "---- Controll -----重新连接-----";
  return p;
}

SideChannelPolicy makeLive() {
  SideChannelPolicy p;
  p.kind = SideChannelKind::Live;
  p.delegateQueueLabel = "LiveSocketServeManager";
  p.readBeforeConnectBlock = false;
  p.reconnectAfterDisconnect = false;
  // The timer settings still count here: connectLocked calls reConnect() for a connect that cannot
  // start without looking at reconnectAfterDisconnect.
  p.timerLabel = "_liveReConnectFCQueue";
  p.firstTick = 0s;
  p.interval = 3s;
  p.mayReconnect = [](const NetServiceInfo& i) {
    return i.is_connectRtsp() && i.rtspStatusType() == SessionStatusReverse;
  };
  p.logConnecting = "---- 反向投屏 ----开始连接:";
  p.logConnectError = "---- 反向投屏 ---- 连接错误:";
  p.logDisconnected = "---- 反向投屏 ---- 断开";
  p.logConnected = "---- 反向投屏 ---- 端口连接成功";
  p.logReconnect = "---- 反向投屏 ---- 重新连接";
  return p;
}

}  // namespace

// The first call builds all four tables, and they last until the program exits. Managers keep a
// reference to theirs, so this must go on returning the same static objects and not copies.
const SideChannelPolicy& sideChannelPolicy(SideChannelKind kind) {
  static const SideChannelPolicy rtcp = makeRtcp();
  static const SideChannelPolicy media = makeMedia();
  static const SideChannelPolicy control = makeControl();
  static const SideChannelPolicy live = makeLive();
  switch (kind) {
    case SideChannelKind::Rtcp: return rtcp;
    case SideChannelKind::Media: return media;
    case SideChannelKind::Control: return control;
    case SideChannelKind::Live: break;
  }
  return live;
}

SocketData sideChannelGreeting(const NetServiceInfo& info) {
  // Made unsigned before the shifts, so that a negative value shifts in zeros. For example
  // 0x12345678 goes out as the bytes 12 34 56 78.
  const auto v = static_cast<uint32_t>(info.ssrcIntValue());
  return {static_cast<uint8_t>(v >> 24), static_cast<uint8_t>(v >> 16), static_cast<uint8_t>(v >> 8),
          static_cast<uint8_t>(v)};
}

// With frames of 8 bytes and 5 held, a read of 20 gives 3 to the held frame, has whole frames at
// offsets 3 and 11, and leaves 1 byte from offset 19 for the next read.
void SideChannelFrameJoiner::join(const uint8_t* read, size_t size,
                                  const std::function<void(const uint8_t* frame, size_t size)>& visit) {
  // Returning here also protects the loop below, which would never end with a step of zero.
  if (frameSize_ == 0) {
    visit(read, size);
    return;
  }
  size_t at = 0;
  if (!partial_.empty()) {
    // The frame the last read began.
    at = std::min(frameSize_ - partial_.size(), size);
    // A read shorter than the gap only tops the frame up: with 3 of 8 bytes held, a read of 2
    // makes 5 and nothing is visited.
    partial_.insert(partial_.end(), read, read + at);
    if (partial_.size() < frameSize_) return;
    // The pointer is good only during the call, since partial_ is cleared right after; a visitor
    // that needs the bytes later must copy them.
    visit(partial_.data(), frameSize_);
    partial_.clear();
  }
  // at never passes size, so the unsigned subtraction cannot wrap.
  for (; size - at >= frameSize_; at += frameSize_) visit(read + at, frameSize_);
  partial_.assign(read + at, read + size);
}

// ---- creation ------------------------------------------------------------------------------

SideChannelServeManager::SideChannelServeManager(const SideChannelPolicy& policy, NetServiceInfo& info)
    : policy_(policy),
      info_(info),
      delegateQueue_(policy.delegateOnMainQueue ? dispatch::mainQueue()
                                                : dispatch::createSerialQueue(policy.delegateQueueLabel)),
      dropLog_(std::chrono::seconds(10), [] { return dispatch::now(); }),
      frames_(policy.frameSize) {}

// Weak pointers to the manager no longer lock at this point, so a tick or notification arriving
// now does nothing. There is no socket to close if setUp() never ran.
SideChannelServeManager::~SideChannelServeManager() {
  sessionLostToken_.reset();
  cancelConnectTimer();
  if (asyncSocket()) asyncSocket()->disconnect();
}

// Separate from the constructor because weak_from_this() is empty until a shared_ptr owns the
// object.
void SideChannelServeManager::setUp() {
  auto socket = stream::TarvexSocket::initWithDelegateDelegateQueue(weak_from_this(), delegateQueue_);
  if (policy_.autoDisconnectOnClosedReadStream) socket->setAutoDisconnectOnClosedReadStream(*policy_.autoDisconnectOnClosedReadStream);
  setAsyncSocket(std::move(socket));
  std::weak_ptr<SideChannelServeManager> weak = weak_from_this();
  sessionLostToken_ = notify::NotificationCenter::defaultCenter().addObserver(
      kSideChannelSessionLost, [weak](const notify::Notification&) {
        // This closes the socket but does not stop the channel, so the disconnect callback may
        // start the timer and the channel can return once the session does.
        if (auto self = weak.lock()) self->disconnect();
      });
}

std::string SideChannelServeManager::ip() const {
  std::lock_guard lock(mutex_);
  return ip_;
}

SocketConnectBlock SideChannelServeManager::portSuccessBlock() const {
  // The block is copied out under the lock and run by the caller without it, so it may call back
  // into methods that take mutex_.
  std::lock_guard lock(mutex_);
  return portSuccessBlock_;
}

void SideChannelServeManager::setPortSuccessBlock(SocketConnectBlock block) {
  std::lock_guard lock(mutex_);
  portSuccessBlock_ = std::move(block);
}

// ---- connecting ----------------------------------------------------------------------------

void SideChannelServeManager::startConnectWithHostPortSuccess(const std::string& host, int64_t port,
                                                              SocketConnectBlock success) {
  {
    std::lock_guard lock(mutex_);
    portSuccessBlock_ = std::move(success);
    ip_ = host;
  }
  port_ = port;
  // Whatever an earlier receiver left running ends here; only this host and port count now.
  ++generation_;
  // Cancelling the timer is not enough by itself: an attempt already queued on the main queue
  // still runs, and drops out only because it carries the older generation_.
  cancelConnectTimer();
  stopped_ = false;
  std::lock_guard lock(connectMutex_);
  connectLocked(host, port, true);
}

void SideChannelServeManager::connectWithHostPort(const std::string& host, int64_t port) {
  std::lock_guard lock(connectMutex_);
  connectLocked(host, port, false);
}

// Needs connectMutex_ held and mutex_ free, as it takes mutex_ itself. It ends in one of three
// ways: a busy socket is left alone, an attempt is under way and its outcome comes by callback, or
// the attempt could not start and the timer takes over.
void SideChannelServeManager::connectLocked(const std::string& host, int64_t port, bool restartElsewhere) {
  LOG_INFO("{}{}", policy_.logConnecting, port);
  const auto& socket = asyncSocket();
  if (!socket->isDisconnected()) {
    bool elsewhere;
    {
      std::lock_guard lock(mutex_);
      elsewhere = targetHost_ != host || targetPort_ != port;
    }
    // On a channel without restartWhenBusy, a start towards the host and port already in flight
    // keeps the connection, a start towards another port replaces it, and a timer's attempt leaves
    // it alone in both cases.
    if (!policy_.restartWhenBusy && !(restartElsewhere && elsewhere)) return;
    // The new attempt is counted before the old connection closes, so the old one's
    // disconnect is known as such whenever it is delivered.
    ++pendingEnds_;
    socket->disconnect();
    // Called here because the disconnect callback of a replaced connection returns before it
    // reaches its own call.
    didGoDown();
  } else {
    // If an earlier connection's end is still to be delivered, this makes the count two, and that
    // late callback is recognised as the old one's.
    ++pendingEnds_;
  }
  {
    std::lock_guard lock(mutex_);
    targetHost_ = host;
    targetPort_ = port;
    // Set before the socket is asked to connect: the connect callback may come at once on another
    // queue, and its AwaitingGreeting must not be overwritten. Writes meant for the previous
    // connection are discarded with it.
    link_ = policy_.greeted ? Link::Connecting : Link::Open;
    waiting_.clear();
    waitingBytes_ = 0;
  }
  stream::SocketError error;
  if (socket->connectToHostOnPortWithTimeoutError(host, static_cast<uint16_t>(port & 0xFFFF), kConnectTimeout, &error)) {
    return;
  }
  // No callback follows a connect that did not start, so its count is taken back here. Left in
  // place, it would make the next connection look replaced and go unannounced.
  --pendingEnds_;
  {
    std::lock_guard lock(mutex_);
    link_ = Link::Idle;
    waiting_.clear();
    waitingBytes_ = 0;
  }
  LOG_INFO("{}{}", policy_.logConnectError, error.text);
  reConnect();
}

void SideChannelServeManager::socketDidConnectToHostPort(const stream::TarvexSocketPtr& sock, const std::string&, uint16_t) {
  if (!sock) return;
  // A new connection's frames begin with its first byte.
  frames_.reset();
  // A connection already replaced by a newer attempt, or closed by stop(), is not announced.
  if (stopped_ || pendingEnds_.load() > 1) return;
  LOG_INFO("{}", policy_.logConnected);
  {
    // The link changes before the hooks and the connect block run, because a greeting written from
    // the block opens the gate only in AwaitingGreeting; in Connecting it would be held like other
    // writes.
    std::lock_guard lock(mutex_);
    link_ = policy_.greeted ? Link::AwaitingGreeting : Link::Open;
  }
  willRunConnectBlock();
  if (policy_.readBeforeConnectBlock) queueRead();
  if (auto block = portSuccessBlock()) block(true);
  if (!policy_.readBeforeConnectBlock) queueRead();
  // The timer keeps ticking through failed attempts and ends only at a connection that counts.
  // Ticks during an attempt find the socket busy and leave it alone, except on a channel with
  // restartWhenBusy.
  cancelConnectTimer();
  didConnect();
}

void SideChannelServeManager::socketDidDisconnectWithError(const stream::TarvexSocketPtr& sock, const stream::SocketError*) {
  if (!sock) return;  // the socket goes away with the manager
  LOG_INFO("{}", policy_.logDisconnected);
  // Takes one off without going below zero and leaves the earlier count in before; a failed
  // exchange reloads it. With a replaced connection the count goes from 2 to 1 and this callback
  // returns below, then the newer connection's end takes it from 1 to 0 and is handled in full.
  int before = pendingEnds_.load();
  while (before > 0 && !pendingEnds_.compare_exchange_weak(before, before - 1)) {
  }
  if (before > 1) return;  // the end of a connection a newer attempt replaced
  // A frame the connection left incomplete is not finished by the next one.
  frames_.reset();
  {
    std::lock_guard lock(mutex_);
    link_ = Link::Idle;
    waiting_.clear();
    waitingBytes_ = 0;
  }
  // A failed attempt ends here as well as a lost connection, so the hook can run without a
  // didConnect() before it.
  didGoDown();
  if (policy_.reconnectAfterDisconnect) reConnect();
}

// ---- reconnecting --------------------------------------------------------------------------

void SideChannelServeManager::reConnect() {
  if (stopped_) return;
  std::weak_ptr<SideChannelServeManager> weak = weak_from_this();
  const uint64_t generation = generation_.load();
  // The timer repeats until it is cancelled, so one call covers a whole run of failed attempts. It
  // holds the manager weakly and does not keep it alive.
  startConnectTimer(policy_.timerLabel, policy_.firstTick, policy_.interval, [weak, generation] {
    if (auto self = weak.lock()) self->onTick(generation);
  });
}

void SideChannelServeManager::onTick(uint64_t generation) {
  if (stopped_ || generation_.load() != generation) return;
  // A refusal skips this tick only; the timer goes on, and a later tick connects once the session
  // state allows it.
  if (!policy_.mayReconnect(info_)) return;
  fcConnectTimerStart();
}

void SideChannelServeManager::fcConnectTimerStart() {
  std::weak_ptr<SideChannelServeManager> weak = weak_from_this();
  const uint64_t generation = generation_.load();
  dispatch::mainQueue()->async([weak, generation] {
    auto self = weak.lock();
    if (!self) return;
    // Stopped or started elsewhere since the tick: this attempt is not wanted.
    if (self->stopped_ || self->generation_.load() != generation) return;
    LOG_INFO("{}", self->policy_.logReconnect);
    // Runs before it is known whether the socket is busy, so an override must expect that no new
    // connection follows.
    self->willAttemptReconnect();
    self->connectWithHostPort(self->ip(), self->port_.load());
  });
}

// ---- reading and writing -------------------------------------------------------------------

void SideChannelServeManager::queueRead() { asyncSocket()->readDataWithTimeoutTag(-1, port_.load()); }

void SideChannelServeManager::socketDidReadDataWithTag(const stream::TarvexSocketPtr& sock, const stream::Data& data, int64_t) {
  if (!sock) return;
  // Media reads once per connection and drops it; the rest keep exactly one read pending.
  if (policy_.readOnce) return;
  // Queued before the chunk is handled, so the next read is already pending however long the
  // handler takes.
  queueRead();
  didReadChunk(data);
}

void SideChannelServeManager::forEachFrame(const SocketData& chunk,
                                           const std::function<void(const uint8_t* frame, size_t size)>& visit) {
  // Pass each chunk once and whole: its tail is stored in frames_, and a second pass would join
  // the same bytes again.
  frames_.join(chunk.data(), chunk.size(), visit);
}

void SideChannelServeManager::socketDidWriteDataWithTag(const stream::TarvexSocketPtr&, int64_t) {
  // A read is pending from the connect on (queued again after each read); a write done may
  // make room for those waiting.
  std::lock_guard lock(mutex_);
  // The link is tested because a finished write must not release writes that are still held for
  // the greeting.
  if (link_ == Link::Open) flushLocked();
}

void SideChannelServeManager::writeToSocket(const SocketData& data) {
  // write() and flushLocked() call this with mutex_ held, so writes from several threads reach the
  // socket in the order they took the lock.
  asyncSocket()->writeDataWithTimeoutTagInfo(data, policy_.writeTimeout, port_.load(), policy_.delegateQueueLabel);
}

void SideChannelServeManager::write(const SocketData& data, WriteKind kind) {
  if (data.empty()) return;
  std::lock_guard lock(mutex_);
  switch (link_) {
    case Link::Idle:
      // Not started: the socket would drop it too.
      return;
    case Link::Open:
      if (!policy_.boundedWrites) {
        writeToSocket(data);
        return;
      }
      // A write goes straight out only if nothing waits, or it would overtake older ones. The
      // backlog is measured before the write: with 65,000 bytes queued a write of 2,000 still
      // passes and makes it 67,000.
      if (waiting_.empty() && asyncSocket()->queuedWriteBytes() < kSocketBacklogBytes) {
        writeToSocket(data);
        return;
      }
      waitLocked(data, kind);
      // The socket may have drained since the test above, and then no further write callback would
      // come to move the waiting writes on.
      flushLocked();
      return;
    case Link::AwaitingGreeting:
      if (kind == WriteKind::Greeting) {
        // The greeting passes everything in waiting_, and only then is the link opened and the
        // rest sent in order.
        writeToSocket(data);
        link_ = Link::Open;
        if (policy_.boundedWrites) {
          flushLocked();
        } else {
          for (auto& w : waiting_) writeToSocket(w.data);
          waiting_.clear();
          waitingBytes_ = 0;
        }
        return;
      }
      [[fallthrough]];
    case Link::Connecting:
      waitLocked(data, kind);
      return;
  }
}

void SideChannelServeManager::waitLocked(const SocketData& data, WriteKind kind) {
  const auto droppable = [](WriteKind k) { return k == WriteKind::Echo || k == WriteKind::Move; };
  uint64_t dropped = 0;
  // At most one write of each of these kinds waits, as each new one removes the last. The new one
  // joins at the tail and not in the old place: a state packet followed by an ordinary write, then
  // a newer state packet, leaves the ordinary write first.
  if (kind == WriteKind::Echo || kind == WriteKind::State) {
    // The newest of its kind stands for the one not yet sent (a move, below, only at the tail).
    for (auto it = waiting_.begin(); it != waiting_.end(); ++it) {
      if (it->kind != kind) continue;
      waitingBytes_ -= it->data.size();
      waiting_.erase(it);
      if (kind == WriteKind::Echo) ++dropped;
      break;
    }
  }
  // Past the limit the oldest droppable writes go first, then the oldest of the rest.
  for (bool any = true; any && waitingBytes_ + data.size() > kMaxWaitingBytes;) {
    any = false;
    for (auto it = waiting_.begin(); it != waiting_.end(); ++it) {
      if (!droppable(it->kind)) continue;
      waitingBytes_ -= it->data.size();
      waiting_.erase(it);
      ++dropped;
      any = true;
      break;
    }
  }
  while (!waiting_.empty() && waitingBytes_ + data.size() > kMaxWaitingBytes) {
    waitingBytes_ -= waiting_.front().data.size();
    waiting_.pop_front();
    ++dropped;
  }
  // A single write above the limit cannot fit even an empty queue, so it is counted as dropped
  // itself.
  if (data.size() > kMaxWaitingBytes) {
    ++dropped;
  } else {
    const auto replaced =
        enqueuePointerInput(waiting_, Waiting{data, kind}, [](const Waiting& w) { return w.kind == WriteKind::Move; });
    // waitingBytes_ must stay the sum of the sizes in waiting_: a move of 20 bytes replaced by one
    // of 24 adds 4.
    if (replaced) waitingBytes_ -= replaced->data.size();
    waitingBytes_ += data.size();
  }
  if (dropped == 0) return;
  // The count builds up while dropLog_ holds the line back, so the next line logged covers the
  // drops since the last one.
  dropped_ += dropped;
  if (dropLog_.pass()) {
    LOG_WARN("{}: the receiver takes nothing in; {} unsent writes dropped, {} bytes wait", policy_.delegateQueueLabel,
             dropped_, waitingBytes_);
    dropped_ = 0;
  }
}

void SideChannelServeManager::flushLocked() {
  const auto& socket = asyncSocket();
  // Room is tested again for each write, since the one just handed over adds to the socket's
  // queue.
  while (!waiting_.empty() && socket->queuedWriteBytes() < kSocketBacklogBytes) {
    Waiting w = std::move(waiting_.front());
    waiting_.pop_front();
    waitingBytes_ -= w.data.size();
    writeToSocket(w.data);
  }
}

size_t SideChannelServeManager::waitingWrites() const {
  std::lock_guard lock(mutex_);
  return waiting_.size();
}

// An ordinary write does not open the greeting gate, even when it is the first on a connection.
void SideChannelServeManager::writeToTCPWithData(const SocketData& data) { write(data, WriteKind::Ordinary); }

// ---- closing -------------------------------------------------------------------------------

bool SideChannelServeManager::isDisConnect() { return asyncSocket()->isDisconnected(); }

// Leaves stopped_ and the timer as they are, so a channel closed this way may reconnect; stop() is
// the lasting form.
void SideChannelServeManager::disconnect() { asyncSocket()->disconnect(); }

void SideChannelServeManager::stop() {
  // Set before the socket closes, because the disconnect callback calls reConnect(), which gives
  // up only if it finds this flag.
  stopped_ = true;
  ++generation_;
  cancelConnectTimer();
  disconnect();
}

// ---- the read handler -----------------------------------------------------------------------

SocketDataBlock ReadHandlerSideChannelServeManager::successBlock() const {
  std::lock_guard lock(blockMutex_);
  return successBlock_;
}

void ReadHandlerSideChannelServeManager::setSuccessBlock(SocketDataBlock block) {
  std::lock_guard lock(blockMutex_);
  successBlock_ = std::move(block);
}

void ReadHandlerSideChannelServeManager::sendMessageToServicePortSuccess(const SocketData& data, int64_t,
                                                                         SocketDataBlock success) {
  // Stored before the greeting is written, so the receiver's answer cannot arrive ahead of its
  // handler.
  setSuccessBlock(std::move(success));
  write(data, WriteKind::Greeting);
}

}  // namespace pivra
