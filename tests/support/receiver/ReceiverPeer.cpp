/*
 * Plays the receiver's end of four TCP channels on a loopback address, answers session requests
 * from a script and records what arrives for tests to wait on. Each listening channel has an
 * accept thread, and each accepted connection has a thread that alone reads, writes and closes its
 * socket; other threads reach it through a locked queue and an eventfd that ends its poll. Session
 * bytes go through SessionHandler, which splits them into requests, takes an answer for each and
 * queues the writes. Changes to the records raise a generation counter, which waitUntil() watches.
 */
#include "support/receiver/ReceiverPeer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <deque>
#include <stdexcept>

#include "support/loopback.h"

namespace pivra::test::receiver {

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

[[noreturn]] void fail(const std::string& what) {
  throw std::runtime_error("receiver peer: " + what + ": " + std::strerror(errno));
}

sockaddr_in makeAddress(const std::string& address, uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  if (::inet_pton(AF_INET, address.c_str(), &a.sin_addr) != 1) throw std::runtime_error("receiver peer: bad address " + address);
  // Tests talk to loopback only.
  if ((ntohl(a.sin_addr.s_addr) >> 24) != 127) throw std::runtime_error("receiver peer: not a loopback address " + address);
  return a;
}

// The eventfd counter stays above zero until it is read, so a wake sent before the thread reaches
// poll() is not lost, and several wakes merge into one.
void wake(int efd) {
  uint64_t one = 1;
  [[maybe_unused]] ssize_t w = ::write(efd, &one, sizeof(one));
}

// One read takes the whole count and sets it back to zero. Without it, poll() would keep returning
// at once.
void drain(int efd) {
  uint64_t v;
  [[maybe_unused]] ssize_t r = ::read(efd, &v, sizeof(v));
}

// Turns a due time into a poll() timeout: none gives -1, which waits without end, and a time a
// full millisecond or more past gives 0. The cast cuts off fractions, so one is added to avoid
// waking just short of the due time: 2.4 ms left becomes 3. The cap of 60 s only makes the
// connection loop wake early and look again.
int pollTimeout(std::optional<Clock::time_point> due) {
  if (!due) return -1;
  auto ms = std::chrono::duration_cast<milliseconds>(*due - Clock::now()).count();
  if (ms < 0) return 0;
  return static_cast<int>(std::min<long long>(ms + 1, 60'000));
}

// Writes all bytes with one send where the buffer allows (always for session-sized
// messages); waits for room up to 5 s.
bool sendAll(int fd, const Bytes& bytes) {
  // This limit also bounds how long stop() waits for a thread that is in the middle of a write the
  // other side does not read.
  const auto deadline = Clock::now() + std::chrono::seconds(5);
  size_t done = 0;
  while (done < bytes.size()) {
    // MSG_DONTWAIT leaves the waiting to the poll() below, which knows the deadline. MSG_NOSIGNAL
    // turns a write to a closed connection into an error instead of a SIGPIPE that would end the
    // test process.
    ssize_t w = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (w > 0) {
      done += static_cast<size_t>(w);
      continue;
    }
    if (w < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return false;
    pollfd p{fd, POLLOUT, 0};
    if (::poll(&p, 1, pollTimeout(deadline)) <= 0) return false;
  }
  return true;
}

}  // namespace

const char* channelName(Channel c) {
  switch (c) {
    case Channel::Session: return "session";
    case Channel::Rtcp: return "rtcp";
    case Channel::Control: return "control";
    case Channel::Media: return "media";
  }
  return "?";
}

// ---- one accepted connection -------------------------------------------------------------

class ReceiverPeer::Connection final : public ConnectionContext {
 public:
  enum Kind { Send, Close, Reset };

  Connection(ReceiverPeer& peer, Channel c, int id, int fd, std::shared_ptr<ChannelHandler> handler)
      : peer_(peer), channel_(c), id_(id), fd_(fd), handler_(std::move(handler)) {
    wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake_ < 0) fail("eventfd");
  }

  ~Connection() override {
    stop();
    if (wake_ >= 0) ::close(wake_);
  }

  // Kept apart from construction so that the accept thread can first list the connection and
  // record Accepted. Otherwise onConnect, or even the close event, could come before it.
  void start() { thread_ = std::thread([this] { run(); }); }

  // Ends the connection thread (closing the socket quietly) and waits for it.
  void stop() {
    {
      std::lock_guard g(m_);
      stopping_ = true;
    }
    wake(wake_);
    // Must not be reached on the connection's own thread, which cannot join itself. A second call,
    // such as the destructor's after the peer has stopped the connection, finds nothing to join.
    if (thread_.joinable()) thread_.join();
  }

  void enqueue(Kind kind, Bytes bytes, milliseconds delay, std::optional<milliseconds> gap = std::nullopt,
               std::function<Bytes()> make = nullptr) {
    {
      std::lock_guard g(m_);
      // A delay counts from the moment its item becomes the head, not from when it was queued. Two
      // sends queued together with delays of 20 and 30 ms go out at about 20 and 50 ms, if the
      // write gap is not longer than 30 ms.
      if (queue_.empty()) headSince_ = Clock::now();
      queue_.push_back(Item{kind, std::move(bytes), delay, gap, std::move(make)});
    }
    wake(wake_);
  }

  // A close or reset ahead of everything queued.
  void now(Kind kind) {
    {
      std::lock_guard g(m_);
      // There is one slot, so a later call replaces a kind the thread has not acted on yet. What
      // is still queued is never written.
      urgent_ = kind;
    }
    wake(wake_);
  }

  bool isOpen() const { return open_.load(); }

  // ConnectionContext
  Channel channel() const override { return channel_; }
  int id() const override { return id_; }
  const Bytes& received() const override { return received_; }
  void send(Bytes bytes, milliseconds delay) override { enqueue(Send, std::move(bytes), delay); }
  void sendAfterGap(Bytes bytes, milliseconds gap) override { enqueue(Send, std::move(bytes), milliseconds(0), gap); }
  void sendMade(std::function<Bytes()> make, milliseconds delay) override {
    enqueue(Send, {}, delay, std::nullopt, std::move(make));
  }
  void close(milliseconds delay) override { enqueue(Close, {}, delay); }
  void reset(milliseconds delay) override { enqueue(Reset, {}, delay); }
  ReceiverPeer& peer() override { return peer_; }

 private:
  // One step of the outgoing queue. Close and Reset use only the kind and the delay.
  struct Item {
    Kind kind;
    Bytes bytes;
    milliseconds delay;
    std::optional<milliseconds> gap;  // after the write before it; none: the peer's write gap
    std::function<Bytes()> make;      // set: the bytes are made when the write goes out
  };

  // The last act of the connection thread, however it ends. With an event, the end is recorded and
  // the handler is told; without one, as after stop(), there is no event and no onClose, only a
  // wake-up for waiting tests.
  void finish(std::optional<ConnectionEvent::Kind> event, bool linger0) {
    if (linger0) {
      // Lingering switched on with a time of zero makes close() discard unsent data and send a
      // reset instead of a FIN.
      linger l{1, 0};
      ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &l, sizeof(l));
    }
    // Closed in the records (open flag and event in one step) before the application can see
    // the end: whatever a test reads after the application saw it is up to date.
    if (event) {
      peer_.recordEvent(channel_, *event, id_, &open_);
    } else {
      open_ = false;
    }
    ::close(fd_);
    fd_ = -1;
    if (event) {
      // The socket is already closed here and the thread is about to end, so anything the handler
      // still sends is queued but not written.
      if (handler_) handler_->onClose(*this);
    } else {
      peer_.changed();
    }
  }

  // When the head of the queue may run (its delay, and the gap after the last write).
  std::optional<Clock::time_point> headDue() {
    // Call it with m_ held and on the connection thread, which owns lastWrite_. Only sends respect
    // the gap: with the last write and headSince_ both at 100 ms, a delay of 5 and a gap of 20, a
    // send is due at 120 ms but a close at 105.
    if (queue_.empty()) return std::nullopt;
    auto due = headSince_ + queue_.front().delay;
    if (queue_.front().kind == Send && lastWrite_) due = std::max(due, *lastWrite_ + queue_.front().gap.value_or(peer_.writeGap_));
    return due;
  }

  // Each pass picks one action under the lock, carries it out with the lock released, and polls
  // only when nothing is due. Stop comes before an urgent close or reset, and that before the
  // queue. Queued items that are due all go out before the socket is read again.
  void run() {
    if (handler_) handler_->onConnect(*this);
    uint8_t buf[65536];
    for (;;) {
      enum { Wait, Stop, Urgent, Run } what = Wait;
      std::optional<Clock::time_point> due;
      Item item{};
      Kind urgent = Close;
      {
        // Only the queue is touched under the lock: handlers (which may queue writes) and
        // the peer's records run outside it.
        std::lock_guard g(m_);
        if (stopping_) {
          what = Stop;
        } else if (urgent_) {
          what = Urgent;
          urgent = *urgent_;
        } else {
          due = headDue();
          if (due && *due <= Clock::now()) {
            item = std::move(queue_.front());
            queue_.pop_front();
            headSince_ = Clock::now();
            what = Run;
          }
        }
      }
      switch (what) {
        case Stop:
          return finish(std::nullopt, false);
        case Urgent:
          return finish(urgent == Reset ? ConnectionEvent::ResetByReceiver : ConnectionEvent::ClosedByReceiver,
                        urgent == Reset);
        case Run:
          if (item.kind == Close) return finish(ConnectionEvent::ClosedByReceiver, false);
          if (item.kind == Reset) return finish(ConnectionEvent::ResetByReceiver, true);
          // Made only now, so the text can reflect requests that were read while the item waited
          // for its delay.
          if (item.make) item.bytes = item.make();
          sendAll(fd_, item.bytes);  // one message, one write
          lastWrite_ = Clock::now();
          {
            // The next item becomes head once this write is done.
            std::lock_guard g(m_);
            headSince_ = *lastWrite_;
          }
          continue;
        case Wait:
          break;
      }

      pollfd p[2] = {{fd_, POLLIN, 0}, {wake_, POLLIN, 0}};
      // With an item waiting, the poll ends at its due time. With an empty queue there is no time
      // limit, and only the socket or a wake ends it.
      int r = ::poll(p, 2, pollTimeout(due));
      if (r < 0 && errno != EINTR) return finish(ConnectionEvent::ClosedByApp, false);
      if (p[1].revents & POLLIN) drain(wake_);
      // poll() reports POLLHUP and POLLERR without being asked for them; recv() then tells data,
      // end of stream and error apart.
      if (p[0].revents & (POLLIN | POLLHUP | POLLERR)) {
        ssize_t n = ::recv(fd_, buf, sizeof(buf), MSG_DONTWAIT);
        if (n > 0) {
          Bytes chunk(buf, buf + n);
          // On a channel that is not kept, neither received() nor the peer's chunks grow, but the
          // handler still gets the data. Where it is kept, recording comes first, so the handler
          // finds the chunk already in received().
          if (peer_.keep_[static_cast<int>(channel_)]) {
            received_.insert(received_.end(), chunk.begin(), chunk.end());
            peer_.recordChunk(channel_, id_, chunk);
          }
          if (handler_) handler_->onData(*this, chunk);
        } else if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
          // An end of stream counts as a full close even if the application only shut down its
          // sending side, and queued writes are dropped. A reset by the application is recorded as
          // the same event.
          return finish(ConnectionEvent::ClosedByApp, false);
        }
      }
    }
  }

  ReceiverPeer& peer_;
  const Channel channel_;
  const int id_;
  int fd_;
  int wake_ = -1;
  // Fixed when the connection is accepted: setChannelHandler() affects only connections accepted
  // after it.
  std::shared_ptr<ChannelHandler> handler_;

  std::mutex m_;
  std::deque<Item> queue_;
  Clock::time_point headSince_;
  std::optional<Kind> urgent_;
  bool stopping_ = false;

  // Touched by the connection thread only.
  std::optional<Clock::time_point> lastWrite_;
  Bytes received_;

  std::atomic<bool> open_{true};
  std::thread thread_;
};

// ---- the session channel's handler -------------------------------------------------------

class ReceiverPeer::SessionHandler final : public ChannelHandler {
 public:
  void onData(ConnectionContext& ctx, const Bytes& chunk) override {
    // The text carries over between calls, since TCP may cut a request anywhere or deliver several
    // in one chunk.
    std::string& buffer = buffers_[ctx.id()];
    buffer.append(chunk.begin(), chunk.end());
    auto& peer = ctx.peer();
    const ReplyContext rc{peer.address(), peer.port(Channel::Media), peer.port(Channel::Rtcp)};
    for (auto& raw : splitRequests(buffer)) {
      SessionRequest r = parseRequest(std::move(raw));
      r.connection = ctx.id();
      r.at = Clock::now();
      // Requests carry two stamps: the steady clock's, and that of the dispatch clock, which a
      // test can replace with a manual one.
      r.clockTime = dispatch::now();
      // Answer and state are taken before the request is recorded. A test woken by that record
      // therefore changes later answers, not this one, except that a forLatest step reads the
      // state again when it is written.
      const Answer answer = peer.takeAnswer(r.method);
      const ReceiverState state = peer.state();
      peer.recordRequest(r);
      // A glued text joins the write before it; that write goes out once the next step is known.
      std::optional<Write> open;
      auto flush = [&] {
        if (open) write(ctx, *open);
        open.reset();
      };
      for (const auto& step : answer.steps()) {
        switch (step.kind) {
          case Answer::Step::Send: {
            // This text is built when its write goes out, from the newest request recorded on the
            // connection by then. The open write is flushed first to keep the order, and a glued
            // step that follows starts a write of its own.
            if (step.forLatest) {
              flush();
              const int connection = ctx.id();
              ctx.sendMade(
                  [&peer, connection, rc, make = step.text, first = r] {
                    const auto received = peer.requestsOn(connection);
                    const SessionRequest& latest = received.empty() ? first : received.back();
                    const std::string text = make ? make(latest, peer.state(), rc) : std::string();
                    return Bytes(text.begin(), text.end());
                  },
                  step.delay);
              break;
            }
            const std::string text = step.text ? step.text(r, state, rc) : std::string();
            // When a step joins the open write only its text is used; its own delay and pieces are
            // ignored. With nothing open, a glued step is treated like a plain one.
            if (step.glued && open) {
              open->text += text;
              break;
            }
            flush();
            open = Write{text, step.delay, step.pieces, step.pieceGap};
            break;
          }
          case Answer::Step::Close: flush(); ctx.close(step.delay); break;
          case Answer::Step::Reset: flush(); ctx.reset(step.delay); break;
        }
      }
      flush();
    }
  }
  void onClose(ConnectionContext& ctx) override { buffers_.erase(ctx.id()); }

 private:
  struct Write {
    std::string text;
    std::chrono::milliseconds delay;
    size_t pieces;
    std::chrono::milliseconds gap;
  };
  // One write, or `pieces` writes of (nearly) equal size when the answer asks for them.
  static void write(ConnectionContext& ctx, const Write& w) {
    // At least one piece and at most one per byte; the first pieces take the remainder, so 10
    // bytes in 3 pieces go out as 4, 3 and 3. An empty text still queues one item, which sends
    // nothing but counts as a write for the gap.
    const size_t n = std::min(std::max<size_t>(w.pieces, 1), std::max<size_t>(w.text.size(), 1));
    size_t at = 0;
    for (size_t i = 0; i < n; ++i) {
      const size_t len = w.text.size() / n + (i < w.text.size() % n ? 1 : 0);
      Bytes piece(w.text.begin() + static_cast<std::ptrdiff_t>(at), w.text.begin() + static_cast<std::ptrdiff_t>(at + len));
      at += len;
      // The answer's delay holds back the first piece only. The others follow at the answer's own
      // gap, in place of the peer's write gap.
      if (i == 0) ctx.send(std::move(piece), w.delay);
      else ctx.sendAfterGap(std::move(piece), w.gap);
    }
  }

  // Per connection; each connection's calls come from its own thread, so only the map needs
  // care: its nodes are stable and every connection touches only its own entry...
  // ...but insertion and erasure change the map itself, so guard them.
  struct Buffers {
    std::string& operator[](int id) {
      std::lock_guard g(m);
      return map[id];
    }
    void erase(int id) {
      std::lock_guard g(m);
      map.erase(id);
    }
    std::mutex m;
    std::map<int, std::string> map;
  } buffers_;
};

// ---- listeners ------------------------------------------------------------------------------

struct ReceiverPeer::Listener {
  int fd = -1;
  int wake = -1;
  std::thread thread;
};

ReceiverPeer::ReceiverPeer(ReceiverOptions options)
    : address_(options.address.empty() ? allocateLoopbackAddress() : options.address), writeGap_(options.writeGap),
      keep_(options.keep) {
  ports_ = {options.sessionPort, options.rtcpPort, options.controlPort, options.mediaPort};
  handlers_[static_cast<int>(Channel::Session)] = std::make_shared<SessionHandler>();
  for (auto c : kAllChannels) {
    // Port 0 is opened even for a channel that should not listen, so that the system picks a
    // number for port() to report.
    if (ports_[static_cast<int>(c)] == 0 || options.listen[static_cast<int>(c)]) openListener(c);
  }
  // A channel asked not to listen but given port 0 got its port bound above; close it again.
  for (auto c : kAllChannels) {
    if (!options.listen[static_cast<int>(c)]) closeListener(c);
  }
}

ReceiverPeer::~ReceiverPeer() {
  // Listeners go first: once their threads are joined, no connection can be added after the lists
  // are copied below.
  for (auto c : kAllChannels) closeListener(c);
  std::array<std::vector<std::shared_ptr<Connection>>, 4> all;
  {
    std::lock_guard g(m_);
    // Copied so that m_ is free during the joins; a connection thread that is ending needs it to
    // record its close, and holding it here would deadlock.
    all = connections_;
  }
  for (auto& list : all) {
    for (auto& conn : list) conn->stop();
  }
}

uint16_t ReceiverPeer::port(Channel c) const {
  std::lock_guard g(m_);
  return ports_[static_cast<int>(c)];
}

void ReceiverPeer::openListener(Channel c) {
  // Held for the whole opening, while m_ is taken only briefly inside it. Keep that order wherever
  // both are needed. Opening a channel that already listens does nothing.
  std::lock_guard lg(listenerMutex_);
  auto& slot = listeners_[static_cast<int>(c)];
  if (slot) return;
  auto l = std::make_unique<Listener>();
  l->fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (l->fd < 0) fail("socket");
  // Without SO_REUSEADDR, binding the same port again soon after its connections closed could
  // fail, because old sockets linger in TIME_WAIT.
  int one = 1;
  ::setsockopt(l->fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
  sockaddr_in a = makeAddress(address_, port(c));
  if (::bind(l->fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
    ::close(l->fd);
    fail("bind " + address_ + ":" + std::to_string(port(c)));
  }
  socklen_t len = sizeof(a);
  ::getsockname(l->fd, reinterpret_cast<sockaddr*>(&a), &len);
  {
    std::lock_guard g(m_);
    ports_[static_cast<int>(c)] = ntohs(a.sin_port);  // an ephemeral port stays for startListening()
  }
  if (::listen(l->fd, 16) != 0) {
    ::close(l->fd);
    fail("listen");
  }
  l->wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (l->wake < 0) fail("eventfd");
  // The thread gets copies of the descriptors and does not touch the Listener, whose owning
  // pointer moves into the slot below.
  const int fd = l->fd, wakeFd = l->wake;
  l->thread = std::thread([this, c, fd, wakeFd] {
    for (;;) {
      pollfd p[2] = {{fd, POLLIN, 0}, {wakeFd, POLLIN, 0}};
      if (::poll(p, 2, -1) < 0 && errno != EINTR) return;
      if (p[1].revents & POLLIN) return;
      if (!(p[0].revents & POLLIN)) continue;
      int s = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (s < 0) continue;
      std::shared_ptr<Connection> conn;
      {
        std::lock_guard g(m_);
        // Ids count from 1 per channel in the order of acceptance, and closed connections stay in
        // the list, so connection n sits at index n - 1. waitForClosed() relies on this.
        const int id = ++accepted_[static_cast<int>(c)];
        conn = std::make_shared<Connection>(*this, c, id, s, handlers_[static_cast<int>(c)]);
        connections_[static_cast<int>(c)].push_back(conn);
        events_[static_cast<int>(c)].push_back(
            ConnectionEvent{ConnectionEvent::Accepted, id, Clock::now(), dispatch::now()});
        ++generation_;
      }
      cv_.notify_all();
      conn->start();
    }
  });
  slot = std::move(l);
}

void ReceiverPeer::closeListener(Channel c) {
  std::unique_ptr<Listener> l;
  {
    std::lock_guard lg(listenerMutex_);
    // Taken out under the lock, so a second caller finds null and returns, and the join below runs
    // with the lock released.
    l = std::move(listeners_[static_cast<int>(c)]);
  }
  if (!l) return;
  // Wake, join, then close: the accept thread must be gone before its descriptors are closed, or
  // it could poll a number that has been reused.
  wake(l->wake);
  if (l->thread.joinable()) l->thread.join();
  ::close(l->fd);
  ::close(l->wake);
  changed();
}

// Accepted connections stay open. The port number is kept too, so startListening() binds the same
// one again.
void ReceiverPeer::stopListening(Channel c) { closeListener(c); }
void ReceiverPeer::startListening(Channel c) { openListener(c); }

bool ReceiverPeer::isListening(Channel c) const {
  std::lock_guard lg(listenerMutex_);
  return listeners_[static_cast<int>(c)] != nullptr;
}

void ReceiverPeer::setChannelHandler(Channel c, std::shared_ptr<ChannelHandler> handler) {
  std::lock_guard g(m_);
  handlers_[static_cast<int>(c)] = std::move(handler);
}

std::shared_ptr<ChannelHandler> ReceiverPeer::handlerFor(Channel c) const {
  std::lock_guard g(m_);
  return handlers_[static_cast<int>(c)];
}

// ---- script ----------------------------------------------------------------------------------

void ReceiverPeer::answerNext(const std::string& method, Answer answer) {
  std::lock_guard g(m_);
  queued_[method].push_back(std::move(answer));
}

void ReceiverPeer::answerAlways(const std::string& method, Answer answer) {
  std::lock_guard g(m_);
  standing_[method] = std::move(answer);
}

void ReceiverPeer::resetAnswers() {
  std::lock_guard g(m_);
  queued_.clear();
  standing_.clear();
}

// Queued answers come first and are used up one by one, then the standing answer, then the
// default. With A and B queued and C standing, four requests get A, B, C and C.
Answer ReceiverPeer::takeAnswer(const std::string& method) {
  std::lock_guard g(m_);
  auto q = queued_.find(method);
  if (q != queued_.end() && !q->second.empty()) {
    Answer a = std::move(q->second.front());
    q->second.erase(q->second.begin());
    return a;
  }
  auto s = standing_.find(method);
  if (s != standing_.end()) return s->second;
  // Bytes that are no request get no answer, as a receiver would ignore them.
  return method.empty() ? Answer::silence() : Answer::success();
}

ReceiverState ReceiverPeer::state() const {
  std::lock_guard g(m_);
  return state_;
}

void ReceiverPeer::setState(ReceiverState s) {
  std::lock_guard g(m_);
  state_ = std::move(s);
}

void ReceiverPeer::updateState(const std::function<void(ReceiverState&)>& change) {
  std::lock_guard g(m_);
  // Runs with m_ held, so the callback must not call peer methods that lock it, such as state();
  // the mutex is not recursive.
  change(state_);
}

// ---- pushing and control -------------------------------------------------------------------

std::shared_ptr<ReceiverPeer::Connection> ReceiverPeer::newestOpen(Channel c) const {
  std::lock_guard g(m_);
  const auto& list = connections_[static_cast<int>(c)];
  for (auto it = list.rbegin(); it != list.rend(); ++it) {
    if ((*it)->isOpen()) return *it;
  }
  return nullptr;
}

bool ReceiverPeer::push(Channel c, Bytes bytes, milliseconds delay) {
  auto conn = newestOpen(c);
  if (!conn) return false;
  // True from push() means the bytes were queued on the newest open connection, not that they have
  // been written.
  conn->enqueue(Connection::Send, std::move(bytes), delay);
  return true;
}

bool ReceiverPeer::push(Channel c, std::string_view text, milliseconds delay) {
  return push(c, Bytes(text.begin(), text.end()), delay);
}

bool ReceiverPeer::pushModeratorControl(int64_t controltype, int64_t controlstatus) {
  // Shared by all peers in the process, so the numbers run on from one peer to the next.
  static std::atomic<int64_t> cseq{1};
  return push(Channel::Session, replies::pushedModeratorControl(address_, cseq++, controltype, controlstatus));
}

void ReceiverPeer::drop(Channel c) {
  std::vector<std::shared_ptr<Connection>> list;
  {
    std::lock_guard g(m_);
    list = connections_[static_cast<int>(c)];
  }
  for (auto& conn : list) {
    // Only asks for the close, which the connection's thread carries out later; a test that needs
    // it finished can use waitForClosed(). The same goes for reset().
    if (conn->isOpen()) conn->now(Connection::Close);
  }
}

void ReceiverPeer::reset(Channel c) {
  std::vector<std::shared_ptr<Connection>> list;
  {
    std::lock_guard g(m_);
    list = connections_[static_cast<int>(c)];
  }
  for (auto& conn : list) {
    if (conn->isOpen()) conn->now(Connection::Reset);
  }
}

// ---- recording -------------------------------------------------------------------------------

void ReceiverPeer::changed() const {
  {
    std::lock_guard g(m_);
    ++generation_;
  }
  cv_.notify_all();
}

void ReceiverPeer::recordChunk(Channel c, int connection, const Bytes& bytes) {
  {
    std::lock_guard g(m_);
    chunks_[static_cast<int>(c)].push_back(Chunk{connection, Clock::now(), dispatch::now(), bytes});
    ++generation_;
  }
  cv_.notify_all();
}

void ReceiverPeer::recordEvent(Channel c, ConnectionEvent::Kind kind, int connection, std::atomic<bool>* open) {
  {
    std::lock_guard g(m_);
    // Cleared under the same lock that adds the event, so a reader holding m_ sees both changes or
    // neither.
    if (open) *open = false;
    events_[static_cast<int>(c)].push_back(ConnectionEvent{kind, connection, Clock::now(), dispatch::now()});
    ++generation_;
  }
  cv_.notify_all();
}

void ReceiverPeer::recordRequest(SessionRequest r) {
  {
    std::lock_guard g(m_);
    requests_.push_back(std::move(r));
    ++generation_;
  }
  cv_.notify_all();
}

std::vector<Chunk> ReceiverPeer::chunks(Channel c) const {
  std::lock_guard g(m_);
  return chunks_[static_cast<int>(c)];
}

Bytes ReceiverPeer::bytes(Channel c, int connection) const {
  std::lock_guard g(m_);
  Bytes out;
  for (const auto& ch : chunks_[static_cast<int>(c)]) {
    // Ids start at 1, which leaves 0 free to mean every connection of the channel.
    if (connection == 0 || ch.connection == connection) out.insert(out.end(), ch.bytes.begin(), ch.bytes.end());
  }
  return out;
}

std::vector<ConnectionEvent> ReceiverPeer::events(Channel c) const {
  std::lock_guard g(m_);
  return events_[static_cast<int>(c)];
}

int ReceiverPeer::connectionCount(Channel c) const {
  std::lock_guard g(m_);
  return accepted_[static_cast<int>(c)];
}

int ReceiverPeer::openConnectionCount(Channel c) const {
  std::lock_guard g(m_);
  int n = 0;
  for (const auto& conn : connections_[static_cast<int>(c)]) n += conn->isOpen() ? 1 : 0;
  return n;
}

// Ids are handed out by counting, so the number accepted is also the newest id, or 0 when none has
// come. That connection may already be closed.
int ReceiverPeer::newestConnection(Channel c) const { return connectionCount(c); }

std::vector<SessionRequest> ReceiverPeer::requests() const {
  std::lock_guard g(m_);
  return requests_;
}

std::vector<SessionRequest> ReceiverPeer::requests(std::string_view method) const {
  std::lock_guard g(m_);
  std::vector<SessionRequest> out;
  for (const auto& r : requests_) {
    if (r.method == method) out.push_back(r);
  }
  return out;
}

std::vector<SessionRequest> ReceiverPeer::requestsOn(int connection) const {
  std::lock_guard g(m_);
  std::vector<SessionRequest> out;
  for (const auto& r : requests_) {
    if (r.connection == connection) out.push_back(r);
  }
  return out;
}

std::vector<std::string> ReceiverPeer::methodsOn(int connection) const {
  std::vector<std::string> out;
  for (const auto& r : requestsOn(connection)) out.push_back(r.method);
  return out;
}

// ---- waiting ---------------------------------------------------------------------------------

bool ReceiverPeer::waitUntil(const std::function<bool()>& pred, milliseconds timeout) const {
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    // Read before the predicate runs: a record that arrives between the check and the wait changes
    // the counter, so the wait returns at once instead of missing it.
    uint64_t seen;
    {
      std::lock_guard g(m_);
      seen = generation_;
    }
    // Called without m_, because the predicates below lock it themselves. It comes before the
    // deadline check, so it runs at least once even with a zero timeout, and once more after the
    // last wait.
    if (pred()) return true;
    if (Clock::now() >= deadline) return false;
    std::unique_lock lk(m_);
    // Also looks again now and then: the predicate may read state the peer does not record.
    cv_.wait_until(lk, std::min(deadline, Clock::now() + milliseconds(10)), [&] { return generation_ != seen; });
  }
}

bool ReceiverPeer::waitForRequests(std::string_view method, size_t count, milliseconds timeout) const {
  // Counts from the peer's creation, not from this call, so requests that came earlier are
  // included.
  return waitUntil([&] { return requests(method).size() >= count; }, timeout);
}

bool ReceiverPeer::waitForBytes(Channel c, size_t count, milliseconds timeout) const {
  // Adds up all connections of the channel, but only recorded bytes: on a channel that is not
  // kept, any count above 0 runs into the timeout.
  return waitUntil([&] { return bytes(c).size() >= count; }, timeout);
}

bool ReceiverPeer::waitForConnections(Channel c, int count, milliseconds timeout) const {
  return waitUntil([&] { return connectionCount(c) >= count; }, timeout);
}

bool ReceiverPeer::waitForClosed(Channel c, int connection, milliseconds timeout) const {
  return waitUntil(
      [&] {
        std::lock_guard g(m_);
        const auto& list = connections_[static_cast<int>(c)];
        // A connection that has not been accepted yet is not closed, so the wait goes on until it
        // has come and gone.
        if (connection < 1 || connection > static_cast<int>(list.size())) return false;
        return !list[connection - 1]->isOpen();
      },
      timeout);
}

}  // namespace pivra::test::receiver
