#include "support/sanitizer_exit.h"

#ifdef PIVRA_ASAN
#include <sanitizer/asan_interface.h>
#include <sanitizer/lsan_interface.h>

#include <chrono>
#include <cstdlib>
#include <thread>
#endif

namespace pivra::test {

void awaitSanitizerReportsAtExit() {
#ifdef PIVRA_ASAN
  std::atexit([] {
    if (!__asan_report_present()) return;
    // The reporting thread ends the process once the report is out; a report that cannot finish
    // still fails the run.
    for (int i = 0; i < 600; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    std::_Exit(1);
  });
#endif
}

int checkLeaksBeforeExit(int result) {
#ifdef PIVRA_ASAN
  __lsan_do_leak_check();  // also marks the check done, so none runs at exit
#endif
  return result;
}

}  // namespace pivra::test
