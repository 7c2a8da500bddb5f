#pragma once
// Whether a file push is under way in this process (a file being picked, copied or uploaded),
// for what must not cut one off: a downloaded update waits for it before the application quits.
// The push flow holds a token while it runs; whoever asks needs nothing of the push itself.
//
// Any thread; the waiting blocks run on the main queue.

#include <functional>
#include <memory>
#include <mutex>
#include <vector>

namespace pivra::ftp {

class FilePushActivity {
 public:
  // The process's.
  static FilePushActivity& shared();
  FilePushActivity() = default;
  FilePushActivity(const FilePushActivity&) = delete;
  FilePushActivity& operator=(const FilePushActivity&) = delete;

  // Held while one push runs; dropping it ends that push. Several may be held at once.
  using Running = std::shared_ptr<void>;
  Running pushStarted();

  bool isPushRunning() const;
  // `ended` runs once on the main queue when no push runs any more (posted at once when none
  // runs now).
  void whenPushEnds(std::function<void()> ended);

 private:
  void pushEnded();

  mutable std::mutex m_;
  int running_ = 0;
  std::vector<std::function<void()>> waiting_;
};

}  // namespace pivra::ftp
