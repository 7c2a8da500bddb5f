/*
 * Prepares one process for many inputs and lets the work a step caused finish before its outcome
 * is checked. setUp() must run before settle() and advanceClock(), as it binds the main queue that
 * one drains and installs the clock that the other moves. Records cuts an input into steps without
 * copying it, and fail() ends the process.
 */
#include "fuzz_support.h"

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>

#include "platform/defaults/defaults.h"
#include "platform/log/log.h"
#include "support/manual_clock.h"
#include "support/test_main_loop.h"

namespace pivra::fuzz {

namespace {

std::filesystem::path& folder() {
  static std::filesystem::path f;
  return f;
}

test::ManualClock*& manualClock() {
  static test::ManualClock* c = nullptr;
  return c;
}

void removeScratch() {
  std::error_code ec;
  if (!folder().empty()) std::filesystem::remove_all(folder(), ec);
}

}  // namespace

void setUp() {
  static std::once_flag once;
  std::call_once(once, [] {
    // Formatting and writing log lines would cost most of the time of each input.
    log::logger()->set_level(spdlog::level::off);

    // tmpfs where there is one: the settings store fsyncs every write.
    std::string base = std::filesystem::is_directory("/dev/shm") ? "/dev/shm" : "/tmp";
    std::string tmpl = base + "/pivra-fuzz.XXXXXX";
    if (!::mkdtemp(tmpl.data())) fail("mkdtemp");
    folder() = tmpl;
    // Registered after folder() has built its static path, so at exit the handler runs before that
    // path is destroyed.
    std::atexit(removeScratch);
    for (const char* sub : {"config", "state", "run"}) std::filesystem::create_directories(folder() / sub);
    ::setenv("XDG_CONFIG_HOME", (folder() / "config").c_str(), 1);
    ::setenv("XDG_STATE_HOME", (folder() / "state").c_str(), 1);
    ::setenv("XDG_RUNTIME_DIR", (folder() / "run").c_str(), 1);
    defaults::Defaults::setConfigDirForTesting(folder() / "config" / "pivracast");

    test::bindMainQueueToTestLoop();
    // Timers fire only when a target moves the clock: an input's outcome does not depend on
    // how long it took.
    auto clock = std::make_shared<test::ManualClock>();
    // Only a raw pointer is stored here; keep, below, holds a share of the clock so that
    // advanceClock() does not depend on how long the dispatch layer holds its own.
    manualClock() = clock.get();
    dispatch::setClock(clock);
    static std::shared_ptr<test::ManualClock> keep = clock;
  });
}

const std::filesystem::path& scratchFolder() { return folder(); }

void settle(std::initializer_list<dispatch::QueuePtr> queues) {
  // Work on one queue can post to another, so one pass is not enough: the main queue is looked at
  // again after the others. The cap turns endless reposting into a failure instead of a hang.
  for (int round = 0; round < 1000; ++round) {
    test::drainMainQueue();
    for (const auto& q : queues) test::drainQueue(q);
    while (dispatch::globalQueuePendingCount() != 0) std::this_thread::yield();
    if (dispatch::mainQueuePendingCount() == 0) return;
  }
  fail("settle: work keeps coming");
}

void advanceClock(std::chrono::nanoseconds d) {
  if (manualClock()) manualClock()->advance(d);
}

// Missing length bytes count as 0 and the length is capped at what is left: 01 00 05 AA BB gives
// op 1 with the two bytes AA BB, and a lone 01 gives an empty payload. Each successful call uses
// at least one byte, so reading loops end. The payload points into the input and must not outlive
// it.
bool Records::next(Record& r) {
  if (at_ >= size_) return false;
  r.op = data_[at_++];
  size_t n = 0;
  for (int i = 0; i < 2; ++i) n = (n << 8) | (at_ < size_ ? data_[at_++] : 0);
  n = n == 0xFFFF ? size_ - at_ : std::min(n, size_ - at_);
  r.payload = {data_ + at_, n};
  at_ += n;
  return true;
}

void fail(const char* what) {
  std::fprintf(stderr, "pivra fuzz check failed: %s\n", what);
  std::abort();
}

}  // namespace pivra::fuzz
