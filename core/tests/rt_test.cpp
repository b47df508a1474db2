/*
 * Exercises the coroutine building blocks on a real Runtime, whose tasks run on other threads than
 * the test's own. run_blocking carries a test into a coroutine and waits for its end, and
 * eventually polls for a state that a task brings about. Several tests hand the queue or channel a
 * Notifier of their own, so that they can see when a producer is really suspended before they act.
 * Most spawned lambdas capture locals by reference, so a test has to see the task finish before
 * those locals go.
 */
#include "rt/bounded_queue.hpp"
#include "rt/channel.hpp"
#include "rt/interval.hpp"
#include "rt/mutex.hpp"
#include "rt/notifier.hpp"
#include "rt/runtime.hpp"
#include "rt/task.hpp"
#include "rt/watch.hpp"

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>
#include <vector>

namespace ostrel::rt {
namespace {

using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;

// Runs a coroutine on the runtime and blocks the test thread until it ends.
template <class F>
void run_blocking(Runtime& rt, F&& f) {
  // The spawned lambda uses `done` and `f` by reference, which works because this function stays
  // here until set_value. The limit of 20 s turns a coroutine that hangs into a failed test.
  std::promise<void> done;
  auto handle = spawn(rt.executor(), [&]() -> asio::awaitable<void> {
    co_await f();
    done.set_value();
  });
  ASSERT_EQ(done.get_future().wait_for(20s), std::future_status::ready);
}

// Polls a state another thread brings about; false if it did not come within 5 s.
template <class Pred>
bool eventually(Pred&& pred) {
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (!pred()) {
    // The predicate is tried before the clock, so a state that already holds returns at once
    // without sleeping.
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

asio::awaitable<void> sleep_for(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::use_awaitable);
}

TEST(Channel, DeliversEverythingInOrderUnderBackPressureThenTheEnd) {
  Runtime rt;
  auto [tx, rx] = make_channel<int>(rt.executor(), 8);
  auto room = std::make_shared<Notifier>(rt.executor());
  tx.wake_with(room);
  constexpr int kCount = 20000;
  // `tx` moves into the task and goes away with it. That is what ends the channel, and with it the
  // receive loop below.
  spawn(rt.executor(), [tx = std::move(tx)]() mutable -> asio::awaitable<void> {
    for (int i = 0; i < kCount; ++i) {
      if (!co_await tx.send(i)) co_return;
    }
  });
  // The sender has filled the channel and waits for room.
  ASSERT_TRUE(eventually([&] { return room->waited_on(); }));
  std::vector<int> got;
  run_blocking(rt, [&]() -> asio::awaitable<void> {
    while (auto v = co_await rx.receive()) got.push_back(*v);
  });
  ASSERT_EQ(got.size(), static_cast<std::size_t>(kCount));
  for (int i = 0; i < kCount; ++i) ASSERT_EQ(got[i], i);
}

TEST(Channel, EndReachesReceiverOnlyAfterBufferedValues) {
  Runtime rt;
  // Room for 4, so both sends finish although nobody receives yet; the sender is then dropped with
  // 1 and 2 still buffered.
  auto [tx, rx] = make_channel<int>(rt.executor(), 4);
  std::vector<int> got;
  bool ended = false;
  run_blocking(rt, [&]() -> asio::awaitable<void> {
    co_await tx.send(1);
    co_await tx.send(2);
    { auto dropped = std::move(tx); }
    while (auto v = co_await rx.receive()) got.push_back(*v);
    ended = true;
  });
  EXPECT_EQ(got, (std::vector<int>{1, 2}));
  EXPECT_TRUE(ended);
}

TEST(Channel, SendFailsOnceTheReceiverIsGoneEvenWhileWaitingForRoom) {
  Runtime rt;
  // With one place, the first send fills the channel and the second has to wait.
  auto [tx, rx] = make_channel<int>(rt.executor(), 1);
  auto room = std::make_shared<Notifier>(rt.executor());
  tx.wake_with(room);
  std::promise<bool> second;
  spawn(rt.executor(), [&, tx = std::move(tx)]() mutable -> asio::awaitable<void> {
    co_await tx.send(1);
    second.set_value(co_await tx.send(2));  // waits: channel full
  });
  // Dropping the receiver any earlier could let the second send fail at once, and the wake-up of a
  // waiting sender would go untried.
  ASSERT_TRUE(eventually([&] { return room->waited_on(); }));
  { auto dropped = std::move(rx); }
  auto f = second.get_future();
  ASSERT_EQ(f.wait_for(5s), std::future_status::ready);
  EXPECT_FALSE(f.get());
}

// A timer racing a channel must never lose a value: poll first, then wait on readiness only.
TEST(Channel, SelectingAgainstATimerLosesNothing) {
  Runtime rt;
  auto [tx, rx] = make_channel<int>(rt.executor(), 1000);
  constexpr int kCount = 50000;
  spawn(rt.executor(), [tx = std::move(tx)]() mutable -> asio::awaitable<void> {
    for (int i = 0; i < kCount; ++i) co_await tx.send(i);
  });
  int expected = 0;
  int ticks = 0;
  run_blocking(rt, [&]() -> asio::awaitable<void> {
    Interval interval(co_await asio::this_coro::executor, 1ms);
    for (;;) {
      std::optional<int> v;
      // The value is taken here, without suspending. The timer gets its turn only when the channel
      // is empty.
      const auto r = rx.try_receive(v);
      if (r == Take::Value) {
        EXPECT_EQ(*v, expected++);
        continue;
      }
      if (r == Take::Ended) break;
      if (interval.due()) {
        interval.take();
        ++ticks;
        continue;
      }
      // The operator || cancels the side that loses. Both sides only report readiness, so a
      // cancelled wait has no value in hand that could be lost; the next round polls again.
      co_await (rx.wait() || interval.wait());
    }
  });
  EXPECT_EQ(expected, kCount);
  // Without a single tick the timer would never have competed with the channel.
  EXPECT_GT(ticks, 0);
}

// What the channel's ends and a gateway subscription rely on, without a coroutine in between.
TEST(BoundedQueue, EndsAfterTheLastItemKeepsRoomAndReleasesOnce) {
  Runtime rt;
  BoundedQueue<int> queue(rt.executor(), 3);
  std::vector<bool> hook_calls;
  queue.on_release([&](bool stop_producer) { hook_calls.push_back(stop_producer); });

  std::vector<int> in = {1, 2, 3, 4, 5};
  // push_many moves this past what it has put in. With 3 places, 1 to 3 go in and `from` is 3;
  // taking two leaves one item, so 4 and 5 fit and the second call returns Ok.
  std::size_t from = 0;
  EXPECT_EQ(queue.push_many(in, from), Push::Full);  // back-pressure: the rest waits, nothing lost
  EXPECT_EQ(from, 3u);
  std::vector<int> out;
  EXPECT_EQ(queue.take(out, 2), Take::Value);
  EXPECT_EQ(queue.push_many(in, from), Push::Ok);
  queue.end("gateway closed");
  // The first reason stays, as end_reason shows below.
  queue.end("second reason");
  int late = 6;
  EXPECT_EQ(queue.push(late), Push::Gone);
  // Settled already, although three items are still buffered; the consumer gets those before
  // Ended.
  EXPECT_TRUE(queue.settled());
  while (queue.take(out, 10) == Take::Value) {
  }
  EXPECT_EQ(out, (std::vector<int>{1, 2, 3, 4, 5}));
  EXPECT_EQ(queue.take(out, 10), Take::Ended);
  EXPECT_EQ(queue.end_reason(), "gateway closed");

  // The producer ended first: nothing to cancel; a second release does nothing.
  queue.release();
  queue.release();
  EXPECT_EQ(hook_calls, (std::vector<bool>{false}));
}

TEST(BoundedQueue, ReleaseDropsWhatIsBufferedFailsPushesAndAsksToStopUnlessForgotten) {
  Runtime rt;
  // release(cancel) hands its argument to the hook, which tells the producer whether to stop.
  for (const bool cancel : {true, false}) {
    BoundedQueue<std::shared_ptr<int>> queue(rt.executor(), 4);
    std::vector<bool> hook_calls;
    queue.on_release([&](bool stop_producer) { hook_calls.push_back(stop_producer); });
    auto item = std::make_shared<int>(7);
    std::weak_ptr<int> watched = item;
    EXPECT_EQ(queue.push(item), Push::Ok);
    // Drops the test's own reference, so that `watched` can expire only if the queue lets go of
    // its item too.
    item.reset();
    queue.release(cancel);
    EXPECT_TRUE(watched.expired()) << "release keeps what was buffered";
    auto again = std::make_shared<int>(8);
    EXPECT_EQ(queue.push(again), Push::Gone);
    EXPECT_TRUE(queue.released());
    EXPECT_EQ(hook_calls, (std::vector<bool>{cancel}));
  }
}

TEST(BoundedQueue, AProducerWaitingForRoomWakesOnTakeAndOnRelease) {
  Runtime rt;
  for (const bool by_release : {false, true}) {
    BoundedQueue<int> queue(rt.executor(), 1);
    auto room = std::make_shared<Notifier>(rt.executor());
    queue.wake_producer_with(room);
    int first = 1;
    ASSERT_EQ(queue.push(first), Push::Ok);
    // -1 means that the producer has no result yet.
    std::atomic<int> outcome{-1};
    spawn(rt.executor(), [&]() -> asio::awaitable<void> {
      int second = 2;
      // Waking up only means that pushing is worth another try, so the loop pushes again instead
      // of taking room for granted. After a release that push returns Gone and the loop ends.
      Push pushed;
      while ((pushed = queue.push(second)) == Push::Full) co_await queue.wait_space();
      outcome = static_cast<int>(pushed);
    });
    ASSERT_TRUE(eventually([&] { return room->waited_on(); }));
    EXPECT_EQ(outcome.load(), -1) << "pushed into a full queue";
    std::vector<int> out;
    if (by_release) {
      queue.release();
    } else {
      queue.take(out, 1);
    }
    EXPECT_TRUE(eventually([&] { return outcome.load() != -1; }));
    EXPECT_EQ(outcome.load(), static_cast<int>(by_release ? Push::Gone : Push::Ok)) << by_release;
  }
}

TEST(Mutex, SerialisesHoldersAcrossTasks) {
  Runtime rt;
  Mutex<int> counter(rt.executor(), 0);
  constexpr int kTasks = 8, kIncrements = 2000;
  std::vector<TaskHandle> tasks;
  for (int t = 0; t < kTasks; ++t) {
    tasks.push_back(spawn(rt.executor(), [&]() -> asio::awaitable<void> {
      for (int i = 0; i < kIncrements; ++i) {
        auto g = co_await counter.lock();
        // The read and the write are kept apart on purpose, and every 64th round the task suspends
        // between them while it holds the lock. If another task got in there, an increment would
        // be lost and the total would fall short of 8 * 2000 = 16000.
        const int v = *g;
        if (i % 64 == 0) co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
        *g = v + 1;
      }
    }));
  }
  run_blocking(rt, [&]() -> asio::awaitable<void> {
    for (auto& t : tasks) co_await t.join();
  });
  run_blocking(rt, [&]() -> asio::awaitable<void> { EXPECT_EQ(*co_await counter.lock(), kTasks * kIncrements); });
}

TEST(Task, AbortStopsAWaitingTaskAndJoinReturns) {
  Runtime rt;
  std::atomic<bool> reached_end{false};
  auto task = spawn(rt.executor(), [&]() -> asio::awaitable<void> {
    // An hour is far beyond run_blocking's 20 s, so join can return in time only if abort ends the
    // sleep.
    co_await sleep_for(1h);
    reached_end = true;
  });
  run_blocking(rt, [&]() -> asio::awaitable<void> {
    task.abort();
    co_await task.join();
  });
  EXPECT_TRUE(task.finished());
  EXPECT_FALSE(reached_end);
}

TEST(Task, AbortedWhileWaitingForAMutexDoesNotLeakTheLock) {
  Runtime rt;
  Mutex<> m(rt.executor());
  run_blocking(rt, [&]() -> asio::awaitable<void> {
    auto held = co_await m.lock();
    // The loop after this spawn yields until the waiter is queued on the mutex; an abort before
    // that would not touch a waiting lock.
    auto waiter = spawn(co_await asio::this_coro::executor, [&]() -> asio::awaitable<void> {
      auto g = co_await m.lock();
    });
    while (m.waiting() == 0) co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    waiter.abort();
    co_await waiter.join();
    held.release();
    // Fails if release handed the lock to the aborted waiter, since nobody would then give it
    // back.
    auto again = m.try_lock();
    EXPECT_TRUE(again.has_value());
  });
}

// A wait that loses a race must leave the event working for the next one.
TEST(Notifier, StillWakesAfterWaitsThatLostARace) {
  Runtime rt;
  Notifier n(rt.executor());
  // Neither 0 nor 1, the two indexes a race can give, so a race that never finished cannot pass
  // for a win.
  std::size_t winner = 99;
  run_blocking(rt, [&]() -> asio::awaitable<void> {
    for (int i = 0; i < 3; ++i) {
      // The index tells which side won: 0 for the notifier, 1 for the timer. Nobody notifies here,
      // so the timer wins and the wait is cancelled three times.
      auto r = co_await (n.wait() || sleep_for(2ms));
      EXPECT_EQ(r.index(), 1u);
    }
    // A separate thread, because this coroutine is itself suspended in the wait that has to be
    // notified.
    std::thread notifier([&] {
      eventually([&] { return n.waited_on(); });  // notified while the wait is on
      n.notify();
    });
    auto r = co_await (n.wait() || sleep_for(5s));
    winner = r.index();
    notifier.join();
  });
  EXPECT_EQ(winner, 0u);
}

TEST(Watch, ReceiversSeeChangesAndTheSendersEnd) {
  Runtime rt;
  auto [tx, rx] = make_watch(rt.executor(), false);
  // Cloned before the send, so rx2 has the change to true still ahead of it, whether or not `rx`
  // has seen it.
  auto rx2 = rx.clone(rt.executor());
  // The initial value does not count as a change.
  EXPECT_FALSE(rx.poll_changed());
  tx.send(true);
  EXPECT_TRUE(rx.poll_changed());
  EXPECT_TRUE(rx.borrow());
  EXPECT_FALSE(rx.poll_changed());
  bool changed = false, after_close = true;
  run_blocking(rt, [&]() -> asio::awaitable<void> {
    changed = co_await rx2.changed();
    { auto dropped = std::move(tx); }
    after_close = co_await rx2.changed();
  });
  EXPECT_TRUE(changed);
  EXPECT_FALSE(after_close);
  EXPECT_TRUE(rx.poll_changed());  // the sender's end counts once
  EXPECT_FALSE(rx.poll_changed());
}

TEST(Interval, SkipsMissedTicksAndStaysOnTheGrid) {
  Runtime rt;
  Interval interval(rt.executor(), 100ms);
  const auto start = interval.next_due();
  // Times are passed in rather than read from the clock, so nothing here sleeps or depends on the
  // machine's speed. The first tick is due at once, at `start`.
  EXPECT_TRUE(interval.due(start));
  interval.take(start + 350ms);  // three ticks missed
  // The ticks at 100, 200 and 300 ms are skipped, and the next is the first grid point after 350,
  // which is 400. Counting from the late take would give 450 and let the grid drift.
  EXPECT_EQ(interval.next_due(), start + 400ms);
  EXPECT_FALSE(interval.due(start + 399ms));
  interval.take(start + 400ms);
  EXPECT_EQ(interval.next_due(), start + 500ms);
}

}  // namespace
}  // namespace ostrel::rt
