#pragma once
// Values that callbacks on other threads hand to a test, kept in arrival order under a lock;
// get() returns a copy, so the test reads a stable list while callbacks go on.

#include <cstddef>
#include <mutex>
#include <vector>

namespace pivra::test {

template <class T>
class Recorder {
 public:
  void add(T v) {
    std::lock_guard g(m_);
    v_.push_back(std::move(v));
  }
  std::vector<T> get() const {
    std::lock_guard g(m_);
    return v_;
  }
  size_t size() const {
    std::lock_guard g(m_);
    return v_.size();
  }
  void clear() {
    std::lock_guard g(m_);
    v_.clear();
  }

 private:
  mutable std::mutex m_;
  std::vector<T> v_;
};

}  // namespace pivra::test
