#pragma once
// A work queue that holds its blocks until the test opens it, then runs them in order on a
// serial queue of its own (never on the main thread). A test sees with it that work was handed
// off the main queue, and what waits on that work.
#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "platform/dispatch/dispatch.h"

namespace pivra::test {

class GatedQueue final : public dispatch::Queue {
 public:
  explicit GatedQueue(std::string label = "test.gated")
      : label_(std::move(label)), inner_(dispatch::createSerialQueue(label_)) {}

  void async(dispatch::Block block) override {
    std::lock_guard lock(m_);
    if (open_) inner_->async(wrap(std::move(block)));
    else held_.push_back(std::move(block));
  }
  void sync(dispatch::Block block) override { inner_->sync(wrap(std::move(block))); }
  const std::string& label() const override { return label_; }
  bool isCurrent() const override { return inner_->isCurrent(); }
  bool isSerial() const override { return true; }

  // From now on blocks run (the held ones first).
  void open() {
    std::lock_guard lock(m_);
    open_ = true;
    for (auto& b : held_) inner_->async(wrap(std::move(b)));
    held_.clear();
  }
  size_t held() const {
    std::lock_guard lock(m_);
    return held_.size();
  }
  size_t ran() const { return ran_.load(); }
  bool ranOnTheMainThread() const { return onMain_.load(); }

 private:
  dispatch::Block wrap(dispatch::Block block) {
    return [this, block = std::move(block)] {
      if (dispatch::isMainThread()) onMain_ = true;
      block();
      ++ran_;
    };
  }

  std::string label_;
  mutable std::mutex m_;
  bool open_ = false;
  std::vector<dispatch::Block> held_;
  std::atomic<size_t> ran_{0};
  std::atomic<bool> onMain_{false};
  // Last, so it goes first: its thread finishes the blocks it has while the rest still lives.
  dispatch::QueuePtr inner_;
};

}  // namespace pivra::test
