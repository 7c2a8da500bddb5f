// Shared main of the tests without Qt: the test thread runs the main queue (runFor/runUntil).
#include <gtest/gtest.h>

#include <csignal>

#include "support/sanitizer_exit.h"
#include "support/test_main_loop.h"

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  pivra::test::awaitSanitizerReportsAtExit();
  ::testing::InitGoogleTest(&argc, argv);
  pivra::test::bindMainQueueToTestLoop();
  return pivra::test::checkLeaksBeforeExit(RUN_ALL_TESTS());
}
