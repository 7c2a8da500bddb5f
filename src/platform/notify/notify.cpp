#include "platform/notify/notify.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <vector>

namespace pivra::notify {

// Not file-local: the header's NotificationCenter::Impl holds them.
struct Observer {
  uint64_t id;
  std::string name;
  Handler handler;
  dispatch::QueuePtr queue;
  // Set on removal; a delivery checks it right before calling, so nothing starts after the
  // token is gone (a delivery already running on another thread may still finish).
  std::atomic<bool> removed{false};
};

struct NotificationCenter::Impl {
  std::mutex mutex;
  std::vector<std::shared_ptr<Observer>> observers;  // registration order
  uint64_t nextId = 1;

  void remove(uint64_t id) {
    std::shared_ptr<Observer> gone;
    {
      std::lock_guard<std::mutex> lock(mutex);
      auto it = std::find_if(observers.begin(), observers.end(), [&](const auto& o) { return o->id == id; });
      if (it == observers.end()) return;
      gone = *it;
      gone->removed = true;
      observers.erase(it);
    }
    // `gone` (and the handler it owns) is released here, outside the lock: the handler's
    // captures may have destructors that post or remove observers themselves.
  }
};

NotificationCenter& NotificationCenter::defaultCenter() {
  // Never destroyed: tokens in objects destroyed at exit may still remove themselves.
  static NotificationCenter* center = new NotificationCenter;
  return *center;
}

NotificationCenter::NotificationCenter() : impl_(std::make_shared<Impl>()) {}
NotificationCenter::~NotificationCenter() = default;

ObserverToken NotificationCenter::addObserver(const std::string& name, Handler handler, dispatch::QueuePtr queue) {
  auto obs = std::make_shared<Observer>();
  obs->name = name;
  obs->handler = std::move(handler);
  obs->queue = std::move(queue);
  uint64_t id;
  {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    id = impl_->nextId++;
    obs->id = id;
    impl_->observers.push_back(obs);
  }
  std::weak_ptr<Impl> weak = impl_;
  return ObserverToken([weak, id] {
    if (auto impl = weak.lock()) impl->remove(id);
  });
}

void NotificationCenter::post(const std::string& name, std::any object) {
  std::vector<std::shared_ptr<Observer>> targets;
  {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    for (const auto& o : impl_->observers) {
      if (o->name == name) targets.push_back(o);
    }
  }
  if (targets.empty()) return;
  auto note = std::make_shared<const Notification>(Notification{name, std::move(object)});
  for (const auto& o : targets) {
    if (o->removed) continue;  // removed by an earlier observer of this post
    if (!o->handler) continue;
    if (o->queue) {
      o->queue->async([o, note] {
        if (!o->removed) o->handler(*note);
      });
    } else {
      o->handler(*note);
    }
  }
}

}  // namespace pivra::notify
