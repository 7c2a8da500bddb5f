#pragma once
// The default notification centre: named notifications with an object.
// post() delivers synchronously on the posting thread, in registration order, unless the
// observer named a queue (then the delivery is queued there). No lock is held while an
// observer runs, so observers may post or remove observers.

#include <any>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <variant>

#include "platform/dispatch/dispatch.h"

namespace pivra::notify {

// The dictionary object some notifications carry ("kAudoiDeviceChange": {"pivraAudio": true}).
using Value = std::variant<std::string, bool, int64_t, double>;
using Dictionary = std::map<std::string, Value>;

struct Notification {
  std::string name;
  std::any object;  // empty, int64_t, std::vector<uint8_t>, Dictionary, or a component's type
};
using Handler = std::function<void(const Notification&)>;

// Removes its observer when destroyed or reset(); movable, not copyable.
class ObserverToken {
 public:
  ObserverToken() = default;
  explicit ObserverToken(std::function<void()> remove) : remove_(std::move(remove)) {}
  ObserverToken(ObserverToken&& o) noexcept : remove_(std::move(o.remove_)) { o.remove_ = nullptr; }
  ObserverToken& operator=(ObserverToken&& o) noexcept {
    if (this != &o) { reset(); remove_ = std::move(o.remove_); o.remove_ = nullptr; }
    return *this;
  }
  ObserverToken(const ObserverToken&) = delete;
  ObserverToken& operator=(const ObserverToken&) = delete;
  ~ObserverToken() { reset(); }
  void reset() { if (remove_) { auto r = std::move(remove_); remove_ = nullptr; r(); } }
  explicit operator bool() const { return static_cast<bool>(remove_); }

 private:
  std::function<void()> remove_;
};

class NotificationCenter {
 public:
  static NotificationCenter& defaultCenter();
  NotificationCenter();
  ~NotificationCenter();
  // queue null: delivered on the posting thread.
  [[nodiscard]] ObserverToken addObserver(const std::string& name, Handler handler,
                                          dispatch::QueuePtr queue = nullptr);
  void post(const std::string& name, std::any object = {});

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace pivra::notify
