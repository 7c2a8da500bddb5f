#pragma once
// What every fuzz target shares: a quiet process set up once (log off, the main queue run by
// the fuzzing thread, timers on a manual clock, settings in a scratch folder), the wait for
// the work an input caused, and the record format the stateful targets read their input in.
//
// Records: one byte naming the step, two bytes (big-endian) of length, then that many bytes
// (fewer when the input ends first); the length 0xFFFF takes the rest of the input, so one
// record can be as long as a peer's read. A target reads them until the input is used up.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <span>
#include <vector>

#include "platform/dispatch/dispatch.h"

namespace pivra::fuzz {

// Once per process, from LLVMFuzzerInitialize (or the first input).
void setUp();
// The scratch folder of this process (settings, logs, temporary files).
const std::filesystem::path& scratchFolder();

// Runs what the last step queued until nothing is left: main-queue blocks, blocks on the given
// serial queues, and the global queue's work.
void settle(std::initializer_list<dispatch::QueuePtr> queues = {});

// Moves the manual clock on, firing the timers that fall due (their work is settled too).
void advanceClock(std::chrono::nanoseconds d);

struct Record {
  uint8_t op = 0;
  std::span<const uint8_t> payload;
  std::vector<uint8_t> bytes() const { return {payload.begin(), payload.end()}; }
  uint8_t byte(size_t i, uint8_t otherwise = 0) const { return i < payload.size() ? payload[i] : otherwise; }
};

class Records {
 public:
  Records(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  bool next(Record& r);

 private:
  const uint8_t* data_;
  size_t size_;
  size_t at_ = 0;
};

// A fault the target itself detected (a broken promise of the code under test): reported and
// aborted, so libFuzzer keeps the input.
[[noreturn]] void fail(const char* what);
#define PIVRA_FUZZ_CHECK(cond)                                  \
  do {                                                          \
    if (!(cond)) ::pivra::fuzz::fail(#cond " (" __FILE__ ")"); \
  } while (0)

}  // namespace pivra::fuzz
