// Not a fuzz target of the product: leak_canary_test.sh runs it to show what LeakSanitizer
// makes of the fuzz runs' thread churn and that a real leak still fails a run.
// FUZZ_CANARY_THREADS=N: at start, N serial queues made and ended one after the other (each a
// thread that touches the dispatch layer's thread_local state, as the sessions' sockets do),
// then eight that live to the end. FUZZ_CANARY_LEAK=1: every input leaks one allocation on one
// of them; otherwise its allocation is freed.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "fuzz_support.h"
#include "platform/dispatch/dispatch.h"

using namespace pivra;

namespace {

std::vector<dispatch::QueuePtr>& liveQueues() {
  static auto* queues = new std::vector<dispatch::QueuePtr>;  // kept to the end: threads alive at exit
  return *queues;
}

bool plantLeak = false;

__attribute__((noinline)) void plantedLeak(const uint8_t* data, size_t size) {
  auto* p = static_cast<uint8_t*>(std::malloc(size + 1));
  std::memcpy(p, data, size);
  asm volatile("" : : "r"(p) : "memory");  // made and written, and then forgotten
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::setUp();
  const char* threads = std::getenv("FUZZ_CANARY_THREADS");
  for (long i = 0, n = threads ? std::atol(threads) : 0; i < n; ++i) {
    dispatch::createSerialQueue("canary.churn")->sync([] {});
  }
  for (int i = 0; i < 8; ++i) {
    liveQueues().push_back(dispatch::createSerialQueue("canary.live"));
    liveQueues().back()->sync([] {});
  }
  const char* leak = std::getenv("FUZZ_CANARY_LEAK");
  plantLeak = leak && std::strcmp(leak, "1") == 0;
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  liveQueues()[size % liveQueues().size()]->sync([&] {
    if (plantLeak) {
      plantedLeak(data, size);
    } else {
      std::free(std::malloc(size + 1));
    }
  });
  return 0;
}
