#pragma once
// Pieces shared by the dispatch sources: the current-queue key of the running thread.

#include <memory>
#include <string>

#include "platform/dispatch/dispatch.h"

namespace pivra::dispatch::detail {

// Marks the calling thread as running a block of the queue identified by `key` for the scope's
// life; restores what was there before (nested inline sync).
class CurrentScope {
 public:
  CurrentScope(const void* key, std::weak_ptr<Queue> queue);
  ~CurrentScope();
  CurrentScope(const CurrentScope&) = delete;
  CurrentScope& operator=(const CurrentScope&) = delete;

 private:
  const void* prevKey_;
  std::weak_ptr<Queue> prevQueue_;
};

const void* currentKey();
// The timer scheduler and the descriptor reactor mark their threads: a serial queue whose last
// reference goes away there does not wait for its blocks, so those threads never stall.
void markInternalThread();
bool onInternalThread();
std::shared_ptr<Queue> currentQueueRef();
void setThreadName(const std::string& name);

}  // namespace pivra::dispatch::detail
