// The main queue bound to Qt's event loop (the Qt test main), and the test loop pumping it.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QThread>
#include <QTimer>
#include <atomic>
#include <thread>
#include <vector>

#include "platform/dispatch/dispatch.h"
#include "support/manual_clock.h"
#include "support/test_main_loop.h"

namespace pivra::dispatch {
namespace {

using namespace std::chrono_literals;

// Checks the main queue while Qt's event loop serves it. Blocks posted from a producer thread have
// to run on the GUI thread in posting order, a serial queue has to be able to sync into the main
// queue, and main queue timers have to fire while a manual clock advances. The test body itself
// occupies the main thread, so posted blocks wait until a helper such as runUntil, drainQueue or
// advance pumps the loop.
TEST(QtMainQueue, BlocksRunOnTheGuiThreadInOrder) {
  std::vector<int> order;
  bool onGui = true;
  std::thread producer([&] {
    for (int i = 0; i < 200; ++i) {
      mainQueue()->async([&, i] {
        onGui = onGui && QThread::currentThread() == qApp->thread() && mainQueue()->isCurrent();
        order.push_back(i);
      });
    }
  });
  producer.join();
  ASSERT_TRUE(test::runUntil([&] { return order.size() == 200; }));
  for (int i = 0; i < 200; ++i) ASSERT_EQ(order[i], i);
  EXPECT_TRUE(onGui);
  EXPECT_TRUE(isMainThread());
  EXPECT_EQ(currentQueue(), mainQueue());
}

TEST(QtMainQueue, SyncFromAQueueAndDrainPumpQtEvents) {
  auto q = createSerialQueue("test.qt.sync");
  bool ran = false;
  // The block on q waits for the main thread, which is by then inside drainQueue, so the test ends
  // only if draining keeps serving the main queue.
  q->async([&] { mainQueue()->sync([&] { ran = QThread::currentThread() == qApp->thread(); }); });
  test::drainQueue(q);
  EXPECT_TRUE(ran);

  // Qt's own events are served by the same pump
  bool qtTimerFired = false;
  QTimer::singleShot(0, [&] { qtTimerFired = true; });
  EXPECT_TRUE(test::runUntil([&] { return qtTimerFired; }));

  std::vector<int> order;
  mainQueue()->async([&] {
    order.push_back(1);
    mainQueue()->async([&] { order.push_back(2); });
  });
  test::drainMainQueue();
  EXPECT_EQ(order, (std::vector<int>{1, 2}));
}

TEST(QtMainQueue, ManualClockFiresMainQueueTimersThroughQt) {
  test::ManualClockScope clock;
  int fires = 0;
  bool followUp = false;
  auto timer = createTimer(mainQueue());
  timer->setEventHandler([&] {
    ++fires;
    mainQueue()->async([&] { followUp = true; });
  });
  timer->setTimer(1s, 1s);
  timer->resume();
  clock.advance(3s);
  EXPECT_EQ(fires, 3);
  EXPECT_TRUE(followUp);
}

}  // namespace
}  // namespace pivra::dispatch
