// The hand-over between a second start and the running instance: a Unix stream socket in the
// user's runtime folder, with a lock file that the running instance holds (flock) for as long as
// it listens, so two starts at once never both become the running one and a socket left by a
// crashed instance is taken over.
//
// What goes over it, in lines: "reopen", then "startup-id <id>" and "activation-token <token>"
// when the start has them, then an empty line; the running instance answers "ok" once its
// handler has run.
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>
#include <thread>

#include "platform/app/app.h"
#include "platform/log/log.h"

namespace pivra::app {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr size_t kMaxRequest = 4096;
constexpr size_t kMaxToken = 512;
// A peer that connects and says nothing is dropped after this.
constexpr auto kConnectionLimit = 5s;
constexpr auto kRetryPause = 50ms;

// Launcher tokens are printable ASCII without blanks; anything else is not passed on.
bool plainToken(const std::string& t) {
  if (t.empty() || t.size() > kMaxToken) return false;
  for (unsigned char c : t)
    if (c < 0x21 || c > 0x7e) return false;
  return true;
}

std::string encodeRequest(const ReopenRequest& r) {
  std::string s = "reopen\n";
  if (plainToken(r.startupId)) s += "startup-id " + r.startupId + "\n";
  if (plainToken(r.activationToken)) s += "activation-token " + r.activationToken + "\n";
  return s + "\n";
}

// The request in `text` (which ends with the empty line), or nothing when it is not one.
std::optional<ReopenRequest> decodeRequest(std::string_view text) {
  ReopenRequest r;
  bool first = true;
  while (!text.empty()) {
    const size_t nl = text.find('\n');
    if (nl == std::string_view::npos) return std::nullopt;
    const std::string_view line = text.substr(0, nl);
    text.remove_prefix(nl + 1);
    if (line.empty()) return first ? std::nullopt : std::optional<ReopenRequest>(r);
    if (first) {
      if (line != "reopen") return std::nullopt;
      first = false;
      continue;
    }
    const size_t sp = line.find(' ');
    const std::string_view key = line.substr(0, sp);
    const std::string value(sp == std::string_view::npos ? std::string_view() : line.substr(sp + 1));
    if (!plainToken(value)) continue;
    if (key == "startup-id") r.startupId = value;
    else if (key == "activation-token") r.activationToken = value;
  }
  return std::nullopt;
}

bool ownPrivateFolder(const std::filesystem::path& dir) {
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) return false;
  return S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & 077) == 0;
}

// The display's part of the names: "x11-<n>" for a local X display (":1", ":1.0", "unix:1"),
// "x11-<host>-<n>" for a remote one, "wl-<name>" for a Wayland display; other characters
// become '_'.
std::string displayKey(const std::string& display, bool wayland) {
  auto clean = [](std::string_view s) {
    std::string out;
    for (char c : s) out += (std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.') ? c : '_';
    return out;
  };
  if (wayland) return "wl-" + clean(std::filesystem::path(display).filename().string());
  const size_t colon = display.rfind(':');
  if (colon == std::string::npos) return "x11-" + clean(display);
  const std::string host = display.substr(0, colon);
  std::string number = display.substr(colon + 1);
  number = number.substr(0, number.find('.'));
  if (host.empty() || host == "unix") return "x11-" + clean(number);
  return "x11-" + clean(host) + "-" + clean(number);
}

bool fillAddress(sockaddr_un& a, const std::filesystem::path& p) {
  const std::string s = p.string();
  if (s.size() >= sizeof(a.sun_path)) return false;
  std::memset(&a, 0, sizeof(a));
  a.sun_family = AF_UNIX;
  std::memcpy(a.sun_path, s.c_str(), s.size() + 1);
  return true;
}

// The running instance's side.
class SocketClaim final : public InstanceClaim {
 public:
  struct Connection {
    int fd = -1;
    std::string buffer;
    bool taken = false;  // the request was read and handed on
    dispatch::IoSourcePtr reader;
    dispatch::TimerPtr limit;
  };
  struct State {
    std::mutex mutex;
    bool stopped = false;
    // Connections still open, each closed by its own source's cancel handler.
    std::set<std::shared_ptr<Connection>> connections;
  };

  SocketClaim(InstanceAddress address, int lockFd, int listenFd, ReopenHandler onReopen, dispatch::QueuePtr handlerQueue)
      : address_(std::move(address)),
        lockFd_(lockFd),
        listenFd_(listenFd),
        queue_(dispatch::createSerialQueue("app.instance")),
        handlerQueue_(handlerQueue ? std::move(handlerQueue) : dispatch::mainQueue()),
        onReopen_(std::make_shared<ReopenHandler>(std::move(onReopen))),
        state_(std::make_shared<State>()) {
    listener_ = dispatch::createIoSource(listenFd_, dispatch::IoDirection::Read, queue_);
    const int fd = listenFd_;
    listener_->setEventHandler([this_state = state_, fd, queue = queue_, handlerQueue = handlerQueue_,
                                onReopen = onReopen_] { acceptAll(this_state, fd, queue, handlerQueue, onReopen); });
    listener_->setCancelHandler([fd] { ::close(fd); });
    listener_->resume();
  }

  ~SocketClaim() override {
    std::set<std::shared_ptr<Connection>> open;
    {
      std::lock_guard lock(state_->mutex);
      state_->stopped = true;
      open.swap(state_->connections);
    }
    listener_->cancel();
    for (const auto& c : open) closeConnection(c);
    // The socket goes before the lock: a start that then takes the lock binds a fresh one.
    ::unlink(address_.socket.c_str());
    ::close(lockFd_);
    // Lets blocks already queued run (they find the claim stopped).
    queue_->sync([] {});
  }

 private:
  static void closeConnection(const std::shared_ptr<Connection>& c) {
    if (c->limit) c->limit->cancel();
    if (c->reader) c->reader->cancel();
  }

  static void forget(const std::shared_ptr<State>& state, const std::shared_ptr<Connection>& c) {
    {
      std::lock_guard lock(state->mutex);
      state->connections.erase(c);
    }
    closeConnection(c);
  }

  static void acceptAll(const std::shared_ptr<State>& state, int listenFd, const dispatch::QueuePtr& queue,
                        const dispatch::QueuePtr& handlerQueue, const std::shared_ptr<ReopenHandler>& onReopen) {
    while (true) {
      const int fd = ::accept4(listenFd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (fd < 0) {
        if (errno == EINTR) continue;
        return;  // EAGAIN: all taken; anything else: try again at the next readiness
      }
      ucred cred{};
      socklen_t len = sizeof(cred);
      if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || cred.uid != ::geteuid()) {
        LOG_WARN("hand-over: a connection from another user (uid {}) refused", int64_t(cred.uid));
        ::close(fd);
        continue;
      }
      auto c = std::make_shared<Connection>();
      c->fd = fd;
      std::weak_ptr<Connection> weak = c;
      c->reader = dispatch::createIoSource(fd, dispatch::IoDirection::Read, queue);
      c->reader->setEventHandler([state, weak, handlerQueue, onReopen, queue] {
        if (auto conn = weak.lock()) readFrom(state, conn, handlerQueue, onReopen, queue);
      });
      c->reader->setCancelHandler([fd] { ::close(fd); });
      c->limit = dispatch::createTimer(queue);
      c->limit->setTimer(kConnectionLimit, dispatch::Duration::zero());
      c->limit->setEventHandler([state, weak] {
        if (auto conn = weak.lock()) {
          LOG_INFO("hand-over: a connection said nothing in time; closed");
          forget(state, conn);
        }
      });
      {
        // Made whole before the claim's end can see it.
        std::lock_guard lock(state->mutex);
        if (state->stopped) {
          closeConnection(c);
          return;
        }
        state->connections.insert(c);
      }
      c->reader->resume();
      c->limit->resume();
    }
  }

  static void readFrom(const std::shared_ptr<State>& state, const std::shared_ptr<Connection>& c,
                       const dispatch::QueuePtr& handlerQueue, const std::shared_ptr<ReopenHandler>& onReopen,
                       const dispatch::QueuePtr& queue) {
    if (c->taken) {
      // Waiting for the handler: only the peer's end is of interest.
      char ignored[64];
      const ssize_t n = ::recv(c->fd, ignored, sizeof(ignored), 0);
      if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) forget(state, c);
      return;
    }
    char buf[1024];
    const ssize_t n = ::recv(c->fd, buf, sizeof(buf), 0);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) return;
    if (n <= 0) {
      forget(state, c);
      return;
    }
    c->buffer.append(buf, size_t(n));
    const size_t end = c->buffer.find("\n\n");
    if (end == std::string::npos) {
      if (c->buffer.size() > kMaxRequest) {
        LOG_WARN("hand-over: a request over {} bytes refused", kMaxRequest);
        forget(state, c);
      }
      return;
    }
    const auto request = decodeRequest(std::string_view(c->buffer).substr(0, end + 2));
    if (!request) {
      LOG_WARN("hand-over: not a request; closed");
      forget(state, c);
      return;
    }
    c->taken = true;
    if (c->limit) c->limit->cancel();
    LOG_INFO("a second start hands over (startup id: {}, activation token: {})", request->startupId.empty() ? "no" : "yes",
             request->activationToken.empty() ? "no" : "yes");
    std::weak_ptr<Connection> weak = c;
    handlerQueue->async([state, weak, onReopen, queue, r = *request] {
      {
        std::lock_guard lock(state->mutex);
        if (state->stopped) return;  // quitting: the peer sees the end and starts by itself
      }
      if (*onReopen) (*onReopen)(r);
      queue->async([state, weak] {
        auto conn = weak.lock();
        if (!conn) return;
        {
          // Forgotten meanwhile (the peer left, or the claim went): its descriptor is closed
          // or about to be, on this queue.
          std::lock_guard lock(state->mutex);
          if (!state->connections.count(conn)) return;
        }
        static constexpr char kOk[] = "ok\n";
        (void)!::send(conn->fd, kOk, sizeof(kOk) - 1, MSG_NOSIGNAL);
        forget(state, conn);
      });
    });
  }

  InstanceAddress address_;
  int lockFd_;
  int listenFd_;
  dispatch::QueuePtr queue_;
  dispatch::QueuePtr handlerQueue_;
  std::shared_ptr<ReopenHandler> onReopen_;
  std::shared_ptr<State> state_;
  dispatch::IoSourcePtr listener_;
};

// Takes the lock without waiting; its descriptor, or -1 when another process holds it (or the
// file cannot be opened: `error` says why).
int tryLock(const std::filesystem::path& path, std::string* error) {
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) {
    *error = "cannot open " + path.string() + ": " + std::strerror(errno);
    return -1;
  }
  if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return fd;
  if (errno != EWOULDBLOCK) *error = "cannot lock " + path.string() + ": " + std::strerror(errno);
  ::close(fd);
  return -1;
}

int listenAt(const std::filesystem::path& path, std::string* error) {
  sockaddr_un a{};
  if (!fillAddress(a, path)) {
    *error = "socket path too long";
    return -1;
  }
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    *error = std::strerror(errno);
    return -1;
  }
  // Whatever lies there was left by an instance that no longer holds the lock.
  ::unlink(path.c_str());
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0 || ::listen(fd, 8) != 0) {
    *error = "cannot listen at " + path.string() + ": " + std::strerror(errno);
    ::close(fd);
    return -1;
  }
  return fd;
}

enum class HandOver { Taken, NoAnswer };

// One try at handing over: connect, send, wait for "ok" until `deadline`.
HandOver handOverOnce(const std::filesystem::path& path, const std::string& request, Clock::time_point deadline) {
  sockaddr_un a{};
  if (!fillAddress(a, path)) return HandOver::NoAnswer;
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return HandOver::NoAnswer;
  auto fail = [fd] {
    ::close(fd);
    return HandOver::NoAnswer;
  };
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) return fail();
  size_t sent = 0;
  while (sent < request.size()) {
    const ssize_t n = ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return fail();
    sent += size_t(n);
  }
  std::string reply;
  while (reply.find('\n') == std::string::npos) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return fail();
    pollfd p{fd, POLLIN, 0};
    const int r = ::poll(&p, 1, int(std::min<int64_t>(left, 1000)));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) continue;
    char buf[64];
    const ssize_t n = ::recv(fd, buf, sizeof(buf), 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return fail();
    reply.append(buf, size_t(n));
    if (reply.size() > 64) return fail();
  }
  ::close(fd);
  return reply == "ok\n" ? HandOver::Taken : HandOver::NoAnswer;
}

}  // namespace

ReopenRequest ReopenRequest::fromEnvironment() {
  ReopenRequest r;
  if (const char* s = std::getenv("DESKTOP_STARTUP_ID")) r.startupId = s;
  if (const char* s = std::getenv("XDG_ACTIVATION_TOKEN")) r.activationToken = s;
  return r;
}

std::optional<InstanceAddress> instanceAddress(const std::filesystem::path& runtimeDir, const std::string& display) {
  if (runtimeDir.empty() || !runtimeDir.is_absolute() || !ownPrivateFolder(runtimeDir)) return std::nullopt;
  const std::filesystem::path dir = runtimeDir / "pivracast";
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return std::nullopt;
  if (!ownPrivateFolder(dir)) return std::nullopt;
  const bool wayland = !display.empty() && display.find(':') == std::string::npos;
  const std::string key = display.empty() ? std::string("nodisplay") : displayKey(display, wayland);
  InstanceAddress a{dir / (key + ".socket"), dir / (key + ".lock")};
  sockaddr_un probe{};
  if (!fillAddress(probe, a.socket)) return std::nullopt;
  return a;
}

std::optional<InstanceAddress> instanceAddressFromEnvironment() {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (!runtime || !*runtime) return std::nullopt;
  const char* wayland = std::getenv("WAYLAND_DISPLAY");
  const char* x11 = std::getenv("DISPLAY");
  std::string display = (wayland && *wayland) ? wayland : (x11 ? x11 : "");
  return instanceAddress(runtime, display);
}

StartResult claimOrHandOver(const std::optional<InstanceAddress>& address, const ReopenRequest& request,
                            ReopenHandler onReopen, dispatch::QueuePtr handlerQueue, StartOptions options) {
  StartResult result;
  if (!address) {
    result.message = "no private runtime folder: no hand-over between starts";
    return result;
  }
  const std::string text = encodeRequest(request);
  const auto deadline = Clock::now() + options.wait;
  while (true) {
    std::string error;
    const int lockFd = tryLock(address->lock, &error);
    if (lockFd >= 0) {
      const int listenFd = listenAt(address->socket, &error);
      if (listenFd < 0) {
        ::close(lockFd);
        result.message = error + ": no hand-over between starts";
        return result;
      }
      result.role = StartResult::Role::First;
      result.claim = std::make_unique<SocketClaim>(*address, lockFd, listenFd, std::move(onReopen), std::move(handlerQueue));
      result.message = "accepting hand-overs at " + address->socket.string();
      return result;
    }
    if (!error.empty()) {
      result.message = error + ": no hand-over between starts";
      return result;
    }
    // Another instance holds the lock: it is running, starting or quitting.
    if (handOverOnce(address->socket, text, deadline) == HandOver::Taken) {
      result.role = StartResult::Role::HandedOver;
      result.message = "handed over to the running instance";
      return result;
    }
    if (Clock::now() >= deadline) {
      result.role = StartResult::Role::Failed;
      result.message = "the running instance did not answer within " + std::to_string(options.wait.count()) + " ms";
      return result;
    }
    std::this_thread::sleep_for(kRetryPause);
  }
}

}  // namespace pivra::app
