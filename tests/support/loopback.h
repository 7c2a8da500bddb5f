#pragma once
// Each test gets loopback addresses of its own (127.0.0.N), so tests that need the system's
// fixed ports (3056, 38769, 38767, 8899) run in parallel under ctest -j.

#include <string>

namespace pivra::test {

// A 127.x.y.z address no other running test process holds (a lock file per address under
// /tmp/pivra-loopback/, released when the process exits). Never 127.0.0.1.
std::string allocateLoopbackAddress();

}  // namespace pivra::test
