/*
 * Counts the pushes under way and keeps the blocks waiting for that count to reach zero, both
 * under one mutex. Dropping the last copy of a token calls pushEnded(), and the blocks are posted
 * after the lock is released.
 */
#include "Utils/FTPManager/FilePushActivity.h"

#include "platform/dispatch/dispatch.h"

namespace pivra::ftp {

namespace {

void postAll(std::vector<std::function<void()>> blocks) {
  if (blocks.empty()) return;
  dispatch::mainQueue()->async([blocks = std::move(blocks)] {
    for (const auto& b : blocks)
      if (b) b();
  });
}

}  // namespace

FilePushActivity& FilePushActivity::shared() {
  static FilePushActivity* instance = new FilePushActivity();
  return *instance;
}

FilePushActivity::Running FilePushActivity::pushStarted() {
  {
    std::lock_guard lock(m_);
    ++running_;
  }
  // The pointer is only a carrier for the deleter, which deletes nothing; this object must
  // therefore outlive its tokens. Copies of one token count as one push.
  return Running(static_cast<void*>(this), [](void* self) { static_cast<FilePushActivity*>(self)->pushEnded(); });
}

void FilePushActivity::pushEnded() {
  std::vector<std::function<void()>> ready;
  {
    std::lock_guard lock(m_);
    if (--running_ > 0) return;
    // Swapping empties the list, so a block runs for one end only.
    ready.swap(waiting_);
  }
  postAll(std::move(ready));
}

bool FilePushActivity::isPushRunning() const {
  std::lock_guard lock(m_);
  return running_ > 0;
}

void FilePushActivity::whenPushEnds(std::function<void()> ended) {
  {
    std::lock_guard lock(m_);
    if (running_ > 0) {
      waiting_.push_back(std::move(ended));
      return;
    }
  }
  postAll({std::move(ended)});
}

}  // namespace pivra::ftp
