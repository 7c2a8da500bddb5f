// Shared main of the tests without Qt: the test thread runs the main queue (runFor/runUntil).
#include <gtest/gtest.h>

#include <csignal>

#include "support/test_main_loop.h"

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  ::testing::InitGoogleTest(&argc, argv);
  pivra::test::bindMainQueueToTestLoop();
  return RUN_ALL_TESTS();
}
