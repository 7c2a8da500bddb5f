// Descriptor sources: one level-triggered epoll reactor thread for the process.
//
// Each descriptor has one epoll registration whose interest is the union of the directions of
// its sources that are resumed and not already handed to their queue. A source whose handler
// is queued or running drops out of the interest, so a ready descriptor yields one invocation
// at a time; when it finishes the interest comes back and a still-ready descriptor fires again.
#include <sys/epoll.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

#include "platform/dispatch/dispatch.h"
#include "platform/dispatch/internal.h"

namespace pivra::dispatch {
namespace {

struct IoCore {
  int fd = -1;
  IoDirection direction = IoDirection::Read;
  QueuePtr queue;

  // guarded by Reactor::m
  std::shared_ptr<const Block> handler;
  std::shared_ptr<const Block> cancelHandler;
  bool resumed = false;
  bool cancelled = false;
  bool inFlight = false;

  bool armed() const { return resumed && !cancelled && !inFlight; }
  std::uint32_t interest() const { return direction == IoDirection::Read ? (EPOLLIN | EPOLLRDHUP) : EPOLLOUT; }
  bool hitBy(std::uint32_t events) const {
    // hang-up and errors wake both directions, so readers see EOF and writers see the error
    const std::uint32_t always = EPOLLHUP | EPOLLERR;
    return (events & (interest() | always)) != 0;
  }
};
using CorePtr = std::shared_ptr<IoCore>;

struct FdEntry {
  std::uint32_t gen = 0;
  std::vector<CorePtr> sources;
  bool inEpoll = false;
  bool alwaysReady = false;  // epoll refuses the descriptor (a regular file): it is always ready
};

struct Post {
  QueuePtr queue;
  Block block;
};

class Reactor {
 public:
  Reactor() {
    epfd_ = epoll_create1(EPOLL_CLOEXEC);
    if (epfd_ < 0) {
      std::perror("dispatch: epoll_create1");
      std::abort();
    }
    std::thread([this] { loop(); }).detach();
  }

  std::mutex m;

  void add(const CorePtr& c) {
    std::lock_guard l(m);
    auto [it, fresh] = fds_.try_emplace(c->fd);
    if (fresh) it->second.gen = nextGen_++;
    it->second.sources.push_back(c);
  }

  // Re-computes the registration of `fd` after a change of its sources' state.
  void updateLocked(int fd, std::vector<Post>& posts) {
    auto it = fds_.find(fd);
    if (it == fds_.end()) return;
    FdEntry& e = it->second;
    std::uint32_t want = 0;
    for (const auto& s : e.sources) {
      if (s->armed()) want |= s->interest();
    }
    if (e.alwaysReady) {
      for (const auto& s : e.sources) {
        if (s->armed()) fireLocked(s, posts);
      }
    } else if (want == 0) {
      // not left registered with no interest: hang-up and errors would still be reported
      if (e.inEpoll) epoll_ctl(epfd_, EPOLL_CTL_DEL, fd, nullptr);
      e.inEpoll = false;
    } else {
      epoll_event ev{};
      ev.events = want;
      ev.data.u64 = (static_cast<std::uint64_t>(e.gen) << 32) | static_cast<std::uint32_t>(fd);
      int rc;
      if (e.inEpoll) {
        rc = epoll_ctl(epfd_, EPOLL_CTL_MOD, fd, &ev);
        // closed and reopened under the same number since: register anew
        if (rc < 0 && errno == ENOENT) rc = epoll_ctl(epfd_, EPOLL_CTL_ADD, fd, &ev);
      } else {
        rc = epoll_ctl(epfd_, EPOLL_CTL_ADD, fd, &ev);
        if (rc < 0 && errno == EEXIST) rc = epoll_ctl(epfd_, EPOLL_CTL_MOD, fd, &ev);
      }
      if (rc == 0) {
        e.inEpoll = true;
      } else if (errno == EPERM) {
        e.alwaysReady = true;
        e.inEpoll = false;
        for (const auto& s : e.sources) {
          if (s->armed()) fireLocked(s, posts);
        }
      } else {
        e.inEpoll = false;  // a bad descriptor never becomes ready
      }
    }
    if (e.sources.empty()) fds_.erase(it);
  }

  void removeLocked(const CorePtr& c, std::vector<CorePtr>& released, std::vector<Post>& posts) {
    auto it = fds_.find(c->fd);
    if (it == fds_.end()) return;
    auto& v = it->second.sources;
    for (auto s = v.begin(); s != v.end(); ++s) {
      if (*s == c) {
        released.push_back(*s);
        v.erase(s);
        break;
      }
    }
    updateLocked(c->fd, posts);
  }

  void fireLocked(const CorePtr& c, std::vector<Post>& posts) {
    c->inFlight = true;
    posts.push_back({c->queue, [c] { runHandler(c); }});
  }

  static void runHandler(const CorePtr& c);

 private:
  void loop() {
    detail::setThreadName("dispatch.io");
    detail::markInternalThread();
    epoll_event evs[64];
    for (;;) {
      int n = epoll_wait(epfd_, evs, 64, -1);
      if (n < 0) {
        if (errno == EINTR) continue;
        std::perror("dispatch: epoll_wait");
        std::abort();
      }
      std::vector<Post> posts;
      {
        std::lock_guard l(m);
        for (int i = 0; i < n; ++i) {
          const int fd = static_cast<int>(evs[i].data.u64 & 0xffffffffu);
          const auto gen = static_cast<std::uint32_t>(evs[i].data.u64 >> 32);
          auto it = fds_.find(fd);
          // an event of a registration removed meanwhile
          if (it == fds_.end() || it->second.gen != gen) continue;
          for (const auto& s : it->second.sources) {
            if (s->armed() && s->hitBy(evs[i].events)) fireLocked(s, posts);
          }
          updateLocked(fd, posts);
        }
      }
      for (auto& p : posts) p.queue->async(std::move(p.block));
    }
  }

  int epfd_ = -1;
  std::unordered_map<int, FdEntry> fds_;
  std::uint32_t nextGen_ = 1;
};

Reactor& reactor() {
  static auto* r = new Reactor;
  return *r;
}

void Reactor::runHandler(const CorePtr& c) {
  auto& R = reactor();
  std::shared_ptr<const Block> h;
  {
    std::lock_guard l(R.m);
    if (c->cancelled) return;
    if (!c->resumed) {
      c->inFlight = false;  // suspended meanwhile: resume() re-arms
      return;
    }
    h = c->handler;
  }
  if (h && *h) (*h)();
  std::vector<Post> posts;
  {
    std::lock_guard l(R.m);
    c->inFlight = false;
    if (!c->cancelled) R.updateLocked(c->fd, posts);
  }
  for (auto& p : posts) p.queue->async(std::move(p.block));
}

class IoHandle final : public IoSource {
 public:
  explicit IoHandle(CorePtr core) : core_(std::move(core)) {}
  ~IoHandle() override { cancel(); }

  void setEventHandler(Block handler) override { setHandler(core_->handler, std::move(handler)); }
  void setCancelHandler(Block handler) override { setHandler(core_->cancelHandler, std::move(handler)); }

  void resume() override { setResumed(true); }
  void suspend() override { setResumed(false); }

  void cancel() override {
    auto& R = reactor();
    std::vector<CorePtr> released;
    std::vector<Post> posts;
    std::shared_ptr<const Block> handler, cancelHandler;
    {
      std::lock_guard l(R.m);
      if (core_->cancelled) return;
      core_->cancelled = true;
      R.removeLocked(core_, released, posts);
      handler = std::move(core_->handler);
      cancelHandler = std::move(core_->cancelHandler);
    }
    for (auto& p : posts) p.queue->async(std::move(p.block));
    // behind any invocation already queued, so on a serial queue the owner may close the
    // descriptor here safely
    if (cancelHandler && *cancelHandler) core_->queue->async([cancelHandler] { (*cancelHandler)(); });
  }

  bool isCancelled() const override {
    std::lock_guard l(reactor().m);
    return core_->cancelled;
  }

  int fd() const override { return core_->fd; }

 private:
  void setResumed(bool on) {
    auto& R = reactor();
    std::vector<Post> posts;
    {
      std::lock_guard l(R.m);
      if (core_->cancelled || core_->resumed == on) return;
      core_->resumed = on;
      R.updateLocked(core_->fd, posts);
    }
    for (auto& p : posts) p.queue->async(std::move(p.block));
  }

  void setHandler(std::shared_ptr<const Block>& slot, Block handler) {
    auto fresh = std::make_shared<const Block>(std::move(handler));
    std::shared_ptr<const Block> old;  // destroyed after the lock
    std::lock_guard l(reactor().m);
    if (core_->cancelled) return;
    old = std::move(slot);
    slot = std::move(fresh);
  }

  CorePtr core_;
};

}  // namespace

IoSourcePtr createIoSource(int fd, IoDirection direction, QueuePtr queue) {
  auto c = std::make_shared<IoCore>();
  c->fd = fd;
  c->direction = direction;
  c->queue = queue ? std::move(queue) : globalQueue();
  reactor().add(c);
  return std::make_shared<IoHandle>(std::move(c));
}

}  // namespace pivra::dispatch
