// A test run one of whose threads faults while the process exits, after the tests passed, as a
// socket's queue thread once did. support_test runs it and looks at how it ends.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace {

using namespace std::chrono_literals;

struct Held {
  int value = 7;
};

Held* held = nullptr;
std::atomic<bool> freed{false};
std::atomic<bool> reporting{false};

}  // namespace

// Called by AddressSanitizer as a report starts, before any of it is printed. The pause lets
// the exiting main thread go on first (where the leak check took the loader lock at exit, the
// report then waited for it for good).
extern "C" void __asan_on_error() {
  reporting = true;
  std::this_thread::sleep_for(2s);
}

__attribute__((noinline)) int readFreedAtExit() { return held->value; }

namespace {

// Made during the test, so destroyed at exit before the handlers registered earlier: frees
// what the thread reads and waits until its fault is being reported.
struct FreedAtExit {
  ~FreedAtExit() {
    delete held;
    freed = true;
    for (int i = 0; i < 2000 && !reporting; ++i) std::this_thread::sleep_for(10ms);
  }
};

TEST(ExitFault, AThreadReadsFreedMemoryWhileTheProcessExits) {
  held = new Held;
  static FreedAtExit freeAtExit;
  std::thread([] {
    while (!freed) std::this_thread::sleep_for(1ms);
    std::printf("read %d\n", readFreedAtExit());
  }).detach();
  EXPECT_EQ(held->value, 7);
}

}  // namespace
