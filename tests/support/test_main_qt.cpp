// Shared main of the Qt tests: a QApplication whose event loop serves the main queue;
// runFor/runUntil/drainMainQueue process Qt events.
#include <gtest/gtest.h>

#include <QApplication>
#include <csignal>

#include "platform/dispatch/qt/main_queue_qt.h"
#include "support/sanitizer_exit.h"
#include "support/test_main_loop.h"

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  pivra::test::awaitSanitizerReportsAtExit();
  QApplication app(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  pivra::dispatch::bindMainQueueToQt();
  pivra::test::setMainLoopPump([] { QCoreApplication::processEvents(QEventLoop::AllEvents); });
  return pivra::test::checkLeaksBeforeExit(RUN_ALL_TESTS());
}
