#pragma once
// How a sanitizer build of a test ends, so that a thread still running while the process exits
// (a serial queue's thread left to finish its blocks) and faulting there gives its whole report
// and a failed run instead of a hang.
//
// LeakSanitizer's check at exit holds the loader lock and waits for the thread registry, while
// an AddressSanitizer report on another thread holds the registry and needs the loader lock to
// name the frames: both wait for good, after the report's first lines. So the shared test mains
// run the leak check when the tests are done, before exit, and at exit let a report already
// under way finish (it ends the process).

#if defined(__SANITIZE_ADDRESS__)
#define PIVRA_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define PIVRA_ASAN 1
#endif
#endif

namespace pivra::test {

#ifdef PIVRA_ASAN
inline constexpr bool kAddressSanitizerBuild = true;
#else
inline constexpr bool kAddressSanitizerBuild = false;
#endif

// At the start of main: registers the exit handler that waits for a report under way. It runs
// after the destructors of the statics made later, where such faults happen.
void awaitSanitizerReportsAtExit();
// After the tests: runs the leak check now (a leak ends the process as at exit) and returns
// `result`. Nothing in builds without AddressSanitizer.
int checkLeaksBeforeExit(int result);

}  // namespace pivra::test
