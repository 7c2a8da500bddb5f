/*
 * Exercises a notification centre by registering handlers, posting, and checking who was called,
 * on which thread and in what order. Each registration lives in the token that addObserver
 * returns: it follows the token when moved and ends when the token is reset or destroyed, so the
 * tests keep tokens in named variables. Handlers without a queue run inside post(), while handlers
 * given a queue run later, so those tests drain the queue or run the main loop before checking.
 * The last test repeats this under threads, on the shared centre.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/notify/notify.h"
#include "support/test_main_loop.h"

using namespace pivra;
using notify::NotificationCenter;
using notify::Notification;
using notify::ObserverToken;

namespace {

TEST(Notify, SyncDeliveryRunsOnThePostingThreadInRegistrationOrder) {
  NotificationCenter c;
  std::vector<int> order;
  std::vector<std::thread::id> threads;
  auto record = [&](int n) {
    // n is captured by copy because record's parameter is gone when the handler runs; the vectors
    // are locals of the test and can be captured by reference.
    return [&, n](const Notification& note) {
      EXPECT_EQ(note.name, "kRTSPReconnect");
      order.push_back(n);
      threads.push_back(std::this_thread::get_id());
    };
  };
  ObserverToken t1 = c.addObserver("kRTSPReconnect", record(1));
  ObserverToken t2 = c.addObserver("kRTSPReconnect", record(2));
  // Listens to another name, so 99 would appear in order only if post() ignored names.
  ObserverToken other = c.addObserver("somethingElse", record(99));
  ObserverToken t3 = c.addObserver("kRTSPReconnect", record(3));
  std::thread::id poster;
  std::thread th([&] {
    poster = std::this_thread::get_id();
    c.post("kRTSPReconnect");
    // delivered before post() returns
    EXPECT_EQ(order.size(), 3u);
  });
  // The join makes the vectors and poster readable here without a lock.
  th.join();
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
  for (auto id : threads) EXPECT_EQ(id, poster);
}

TEST(Notify, ObjectsArriveAsPosted) {
  NotificationCenter c;
  notify::Dictionary got;
  int64_t number = 0;
  ObserverToken a = c.addObserver("kAudoiDeviceChange", [&](const Notification& n) {
    got = std::any_cast<notify::Dictionary>(n.object);
  });
  // any_cast demands the exact stored type, so the post below must pass int64_t{42}; a plain 42
  // would be held as an int and throw bad_any_cast.
  ObserverToken b = c.addObserver("count", [&](const Notification& n) { number = std::any_cast<int64_t>(n.object); });
  c.post("kAudoiDeviceChange", notify::Dictionary{{"pivraAudio", true}});
  c.post("count", int64_t{42});
  EXPECT_EQ(std::get<bool>(got.at("pivraAudio")), true);
  EXPECT_EQ(number, 42);
}

TEST(Notify, QueuedObserverRunsOnItsQueue) {
  NotificationCenter c;
  auto q = dispatch::createSerialQueue("notify.test");
  std::atomic<int> calls{0};
  std::atomic<bool> onQueue{false};
  ObserverToken t = c.addObserver("n", [&](const Notification&) {
    onQueue = q->isCurrent();
    ++calls;
  }, q);
  c.post("n");
  // Delivery on a queue is asynchronous, so the counters mean nothing until the queue has run dry.
  test::drainQueue(q);
  EXPECT_EQ(calls.load(), 1);
  EXPECT_TRUE(onQueue.load());

  // Main-queue observers run when the test loop runs the main queue, not inside post().
  bool onMain = false;
  ObserverToken m = c.addObserver("m", [&](const Notification&) { onMain = dispatch::mainQueue()->isCurrent(); },
                                  dispatch::mainQueue());
  c.post("m");
  EXPECT_FALSE(onMain);
  EXPECT_TRUE(test::runUntil([&] { return onMain; }));
}

TEST(Notify, ResettingTheTokenStopsDelivery) {
  NotificationCenter c;
  int calls = 0;
  ObserverToken t = c.addObserver("n", [&](const Notification&) { ++calls; });
  EXPECT_TRUE(static_cast<bool>(t));
  c.post("n");
  ObserverToken moved = std::move(t);  // moving keeps the observation
  EXPECT_FALSE(static_cast<bool>(t));
  c.post("n");
  EXPECT_EQ(calls, 2);
  moved.reset();
  EXPECT_FALSE(static_cast<bool>(moved));
  c.post("n");
  EXPECT_EQ(calls, 2);
  {
    // Goes out of scope before the next post; its destructor ends the observation, so calls stays
    // at 2.
    ObserverToken scoped = c.addObserver("n", [&](const Notification&) { ++calls; });
  }
  c.post("n");
  EXPECT_EQ(calls, 2);
}

TEST(Notify, AQueuedDeliveryIsDroppedWhenTheTokenGoesFirst) {
  NotificationCenter c;
  auto q = dispatch::createSerialQueue("notify.blocked");
  std::promise<void> release;
  // A shared_future can be copied into the queued task, which a plain future cannot.
  auto released = release.get_future().share();
  q->async([released] { released.wait(); });  // hold the queue
  std::atomic<int> calls{0};
  ObserverToken t = c.addObserver("n", [&](const Notification&) { ++calls; }, q);
  c.post("n");
  // The order matters: the delivery already waits behind the blocked task when the token goes, and
  // only then is the queue released. Releasing first could let the handler run before the reset.
  t.reset();
  release.set_value();
  test::drainQueue(q);
  EXPECT_EQ(calls.load(), 0);
}

TEST(Notify, ObserversMayRemoveAddAndPostWhileAPostRuns) {
  NotificationCenter c;
  std::vector<std::string> log;
  // Declared ahead of the handlers, which reset or assign these tokens by reference while a post
  // is running.
  ObserverToken second, self, late;
  ObserverToken first = c.addObserver("n", [&](const Notification&) {
    log.push_back("first");
    second.reset();  // removed before its turn in this very post
    // Without the check, the second post would replace late, removing the old observer before its
    // turn.
    if (!late) late = c.addObserver("n", [&](const Notification&) { log.push_back("late"); });
  });
  second = c.addObserver("n", [&](const Notification&) { log.push_back("second"); });
  self = c.addObserver("n", [&](const Notification&) {
    log.push_back("self");
    self.reset();  // removing itself inside its own handler
    c.post("inner");  // posting from a handler does not deadlock
  });
  ObserverToken last = c.addObserver("n", [&](const Notification&) { log.push_back("last"); });
  ObserverToken inner = c.addObserver("inner", [&](const Notification&) { log.push_back("inner"); });
  c.post("n");
  // second is removed before its turn, inner runs nested inside self and so precedes last, and
  // late was added too late for this post.
  EXPECT_EQ(log, (std::vector<std::string>{"first", "self", "inner", "last"}));
  log.clear();
  c.post("n");  // the observer added during the first post is called from now on
  EXPECT_EQ(log, (std::vector<std::string>{"first", "last", "late"}));
}

TEST(Notify, TokensMayOutliveTheirCentre) {
  ObserverToken t;
  {
    NotificationCenter c;
    t = c.addObserver("n", [](const Notification&) {});
  }
  t.reset();  // nothing left to remove from; must not touch the freed centre
  EXPECT_FALSE(static_cast<bool>(t));
}

TEST(Notify, PostingAndRemovingFromManyThreads) {
  // This centre is not owned by the test, so the tokens are declared after delivered: they are
  // destroyed first, and no handler is left pointing at a dead counter.
  NotificationCenter& c = NotificationCenter::defaultCenter();
  std::atomic<int> delivered{0};
  std::atomic<bool> stop{false};
  std::mutex tokensMutex;
  std::vector<ObserverToken> tokens;
  ObserverToken keeper = c.addObserver("stress", [&](const Notification&) { ++delivered; });
  std::thread churn([&] {
    for (int i = 0; i < 500; ++i) {
      ObserverToken t = c.addObserver("stress", [&](const Notification&) {});
      std::lock_guard<std::mutex> lock(tokensMutex);
      tokens.push_back(std::move(t));
      // From the sixth token on, the oldest is destroyed each round, which removes an observer
      // while the posters are delivering.
      if (tokens.size() > 5) tokens.erase(tokens.begin());
    }
    stop = true;
  });
  std::vector<std::thread> posters;
  std::atomic<int> posted{0};
  for (int p = 0; p < 3; ++p) {
    posters.emplace_back([&] {
      while (!stop) {
        c.post("stress", int64_t{1});
        ++posted;
      }
    });
  }
  churn.join();
  for (auto& th : posters) th.join();
  // Handlers here have no queue and run within post(), so once the posters are joined no delivery
  // is pending and the two counts must match exactly.
  EXPECT_EQ(delivered.load(), posted.load());  // the one steady observer saw every post
}

}  // namespace
