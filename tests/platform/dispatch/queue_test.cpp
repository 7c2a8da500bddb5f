// Serial, global and main queues.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/dispatch/dispatch.h"
#include "support/test_main_loop.h"

namespace pivra::dispatch {
namespace {

using namespace std::chrono_literals;
using test::drainQueue;
using test::runUntil;

// Exercises the serial, global and main queues through async, sync, isCurrent and currentQueue.
// Tests post blocks from queues or plain threads, wait with runUntil or drainQueue, and then
// compare what the blocks recorded. The test thread is the main thread, so a block on the main
// queue makes progress only while a helper pumps it or when sync is called there directly. Results
// kept in plain variables are read after the wait has shown that the writing blocks are done.
TEST(SerialQueue, KeepsEachProducersOrderAndRunsOneBlockAtATime) {
  constexpr int kProducers = 4;
  constexpr int kPerProducer = 2000;
  auto q = createSerialQueue("test.order");
  std::vector<std::pair<int, int>> seen;  // touched only on q
  std::atomic<int> running{0};
  std::atomic<bool> overlapped{false};

  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p) {
    producers.emplace_back([&, p] {
      for (int i = 0; i < kPerProducer; ++i) {
        q->async([&, p, i] {
          // fetch_add returns the count before the increment, so anything but 0 means that another
          // block was still between its fetch_add and fetch_sub.
          if (running.fetch_add(1) != 0) overlapped = true;
          seen.emplace_back(p, i);
          running.fetch_sub(1);
        });
      }
    });
  }
  for (auto& t : producers) t.join();
  drainQueue(q);

  ASSERT_EQ(seen.size(), size_t{kProducers * kPerProducer});
  EXPECT_FALSE(overlapped);
  // Blocks of different producers may interleave freely; each producer's own numbers must rise by
  // one from 0. The sequence (0,0), (1,0), (0,1) passes and leaves next at 2 for producer 0 and 1
  // for producer 1.
  std::vector<int> next(kProducers, 0);
  for (auto [p, i] : seen) {
    ASSERT_EQ(i, next[p]) << "producer " << p;
    ++next[p];
  }
}

TEST(SerialQueue, SyncOnTheSameQueueRunsInline) {
  auto q = createSerialQueue("test.inline");
  std::atomic<bool> done{false};
  std::thread::id outer, inner, innermost;
  std::vector<int> order;
  q->async([&] {
    outer = std::this_thread::get_id();
    order.push_back(1);
    // Queueing this block and waiting for it would hang, because the serial queue is busy with the
    // very block that waits. Inline running gives the order 1, 2, 3, 4 on one thread.
    q->sync([&] {
      inner = std::this_thread::get_id();
      order.push_back(2);
      q->sync([&] {
        innermost = std::this_thread::get_id();
        order.push_back(3);
      });
      EXPECT_TRUE(q->isCurrent());
    });
    order.push_back(4);
    done = true;
  });
  ASSERT_TRUE(runUntil([&] { return done.load(); }));
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3, 4}));
  EXPECT_EQ(outer, inner);
  EXPECT_EQ(outer, innermost);
}

TEST(SerialQueue, SyncFromAnotherQueueWaitsForTheBlockOnThatQueue) {
  auto a = createSerialQueue("test.a");
  auto b = createSerialQueue("test.b");
  std::atomic<bool> done{false};
  int value = 0;
  // Both flags start at the opposite of the expected result, so a block that did not run cannot
  // pass for a correct one.
  bool onB = false, aCurrentOnB = true;
  std::thread::id aThread, bThread;
  a->async([&] {
    aThread = std::this_thread::get_id();
    // queued before the sync: the sync must wait behind it
    b->async([&] { value = 1; });
    b->sync([&] {
      bThread = std::this_thread::get_id();
      onB = b->isCurrent();
      aCurrentOnB = a->isCurrent();
      // The steps give 0, then 1, then 10, and 11 after the sync returns. Had the sync overtaken
      // the earlier async block, the multiplication would have worked on 0 and 11 could not come
      // out.
      value *= 10;
    });
    value += 1;  // the sync returned only after its block ran
    done = true;
  });
  ASSERT_TRUE(runUntil([&] { return done.load(); }));
  EXPECT_EQ(value, 11);
  EXPECT_TRUE(onB);
  EXPECT_FALSE(aCurrentOnB);
  EXPECT_NE(aThread, bThread);
}

TEST(SerialQueue, SyncFromAPlainThread) {
  auto q = createSerialQueue("test.plain");
  int value = 0;
  std::thread([&] { q->sync([&] { value = q->isCurrent() ? 7 : -1; }); }).join();
  EXPECT_EQ(value, 7);
}

TEST(CurrentQueue, NamesTheQueueRunningTheBlock) {
  auto q = createSerialQueue("test.current");
  // onPlainThread starts with a real queue so that the null expected later must come from
  // currentQueue() on a thread that runs no queue's block.
  QueuePtr onSerial, onGlobal, onMain, onPlainThread = mainQueue();
  bool serialNotMain = false;
  std::atomic<int> done{0};
  q->async([&] {
    onSerial = currentQueue();
    serialNotMain = !mainQueue()->isCurrent() && !globalQueue()->isCurrent();
    ++done;
  });
  globalQueue()->async([&] {
    onGlobal = currentQueue();
    ++done;
  });
  mainQueue()->async([&] {
    onMain = currentQueue();
    ++done;
  });
  std::thread([&] { onPlainThread = currentQueue(); }).join();
  // Also pumps the main queue, without which the third block would not run and done would stay at
  // 2.
  ASSERT_TRUE(runUntil([&] { return done.load() == 3; }));
  EXPECT_EQ(onSerial, q);
  EXPECT_TRUE(serialNotMain);
  EXPECT_EQ(onGlobal, globalQueue());
  EXPECT_EQ(onMain, mainQueue());
  EXPECT_EQ(onPlainThread, nullptr);
  // the test thread is the main thread
  EXPECT_EQ(currentQueue(), mainQueue());
  EXPECT_TRUE(mainQueue()->isCurrent());
  EXPECT_FALSE(q->isCurrent());
  EXPECT_EQ(q->label(), "test.current");
  EXPECT_TRUE(q->isSerial());
  EXPECT_FALSE(globalQueue()->isSerial());
}

TEST(GlobalQueue, RunsBlocksConcurrently) {
  // Each block waits until all have started: with fewer than kBlocks threads it never happens.
  constexpr int kBlocks = 3;
  std::atomic<int> started{0};
  std::atomic<int> metAll{0};
  for (int i = 0; i < kBlocks; ++i) {
    globalQueue()->async([&] {
      ++started;
      // The time limit turns a pool with too few threads into a failed count instead of a test
      // that hangs.
      const auto giveUp = std::chrono::steady_clock::now() + 10s;
      while (started.load() < kBlocks && std::chrono::steady_clock::now() < giveUp) std::this_thread::yield();
      if (started.load() == kBlocks) ++metAll;
    });
  }
  drainQueue(globalQueue());
  EXPECT_EQ(metAll.load(), kBlocks);
  EXPECT_EQ(globalQueuePendingCount(), 0u);
}

TEST(MainQueue, RunsBlocksOnTheTestThreadInOrder) {
  const auto testThread = std::this_thread::get_id();
  std::vector<int> order;
  bool allOnMain = true;
  std::thread producer([&] {
    for (int i = 0; i < 100; ++i) {
      mainQueue()->async([&, i] {
        allOnMain = allOnMain && std::this_thread::get_id() == testThread && mainQueue()->isCurrent();
        order.push_back(i);
      });
    }
  });
  producer.join();
  ASSERT_TRUE(runUntil([&] { return order.size() == 100; }));
  for (int i = 0; i < 100; ++i) ASSERT_EQ(order[i], i);
  EXPECT_TRUE(allOnMain);
}

TEST(MainQueue, SyncFromAnotherQueueRunsOnTheMainThreadAndWaits) {
  auto q = createSerialQueue("test.tomain");
  const auto testThread = std::this_thread::get_id();
  std::atomic<bool> done{false};
  std::thread::id ranOn;
  int value = 0;
  q->async([&] {
    mainQueue()->sync([&] {
      ranOn = std::this_thread::get_id();
      value = 5;
    });
    // Doubling the 5 written on the main thread gives 10 only if sync returned after its block had
    // run.
    value *= 2;
    done = true;
  });
  ASSERT_TRUE(runUntil([&] { return done.load(); }));
  EXPECT_EQ(ranOn, testThread);
  EXPECT_EQ(value, 10);

  // sync on the main thread itself runs inline
  bool inlineRan = false;
  mainQueue()->sync([&] { inlineRan = true; });
  EXPECT_TRUE(inlineRan);
}

TEST(DrainQueue, LetsTheQueueSyncToTheMainThreadMeanwhile) {
  auto q = createSerialQueue("test.drain");
  bool ran = false, after = false;
  // This block needs the main thread, which is busy in drainQueue, so a drain that merely slept
  // would deadlock with it. The second block shows that the queue carries on afterwards.
  q->async([&] { mainQueue()->sync([&] { ran = true; }); });
  q->async([&] { after = true; });
  drainQueue(q);
  EXPECT_TRUE(ran);
  EXPECT_TRUE(after);
}

TEST(DrainMainQueue, RunsWhatIsQueuedAndWhatThatQueues) {
  std::vector<int> order;
  mainQueue()->async([&] {
    order.push_back(1);
    // Both outer blocks are queued before the main thread pumps anything, so this one lands behind
    // the block that pushes 2. The drain has to go on until blocks added during it have run as
    // well.
    mainQueue()->async([&] { order.push_back(3); });
  });
  mainQueue()->async([&] { order.push_back(2); });
  test::drainMainQueue();
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
  EXPECT_EQ(mainQueuePendingCount(), 0u);
}

TEST(SerialQueue, DestroyingItRunsTheBlocksAlreadyQueued) {
  // Declared outside the inner scope because the queued increments may still run while q is being
  // destroyed.
  std::atomic<int> ran{0};
  {
    auto q = createSerialQueue("test.destroy");
    std::atomic<bool> gate{false};
    q->async([&] {
      while (!gate.load()) std::this_thread::yield();
    });
    for (int i = 0; i < 50; ++i) q->async([&] { ++ran; });
    gate = true;
  }  // last reference: waits for the queued blocks
  EXPECT_EQ(ran.load(), 50);
}

TEST(SerialQueue, LastReferenceDroppedInItsOwnBlockDoesNotDeadlock) {
  std::atomic<bool> done{false};
  std::atomic<bool> laterRan{false};
  {
    auto q = createSerialQueue("test.self");
    // The block's copy of q can outlive the scope, so the last release may happen on the queue's
    // own thread, where waiting for its own blocks would never end. The block queued behind it
    // must still run.
    q->async([q, &done] { done = true; });  // the block holds the queue
    q->async([&laterRan] { laterRan = true; });
  }
  ASSERT_TRUE(runUntil([&] { return done.load() && laterRan.load(); }));
}

}  // namespace
}  // namespace pivra::dispatch
