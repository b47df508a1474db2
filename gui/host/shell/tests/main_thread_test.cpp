/*
 * Checks that work posted to a MainThread runs from the default GLib main context, on the thread
 * that iterates it and in each poster's order, and that destroying the object drops what is
 * pending. No main loop runs here: spin_until turns the context by hand, so posted work waits
 * until a test spins.
 */
#include "main_thread.hpp"

#include <glib.h>
#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace ostrel::gui {
namespace {

// Runs the default main context until done() holds, with a bound so a lost item fails the test
// instead of hanging it.
template <typename Done>
bool spin_until(Done done) {
  // Monotonic time is in microseconds, so the bound is five seconds. The iterations do not block,
  // so the deadline is checked even when nothing is ready.
  const gint64 deadline = g_get_monotonic_time() + 5 * G_USEC_PER_SEC;
  while (!done() && g_get_monotonic_time() < deadline) g_main_context_iteration(nullptr, FALSE);
  // Asked again so that a condition met by the last iteration still counts.
  return done();
}

TEST(MainThread, WaitsForTheLoopInsteadOfRunningInline) {
  MainThread main_thread;
  bool ran = false;
  main_thread.post([&] { ran = true; });
  EXPECT_FALSE(ran);
  EXPECT_TRUE(spin_until([&] { return ran; }));
}

TEST(MainThread, RunsWorkFromManyThreadsOnTheLoopThreadInPostingOrder) {
  MainThread main_thread;
  constexpr int kThreads = 4;
  constexpr int kEach = 2000;
  const auto loop_thread = std::this_thread::get_id();
  // Needs no lock: the posted work fills it on the loop thread, which is also the one reading it.
  std::vector<std::vector<int>> seen(kThreads);
  int off_thread = 0;
  std::vector<std::thread> posters;
  for (int t = 0; t < kThreads; ++t) {
    posters.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        main_thread.post([&, t, i] {
          if (std::this_thread::get_id() != loop_thread) ++off_thread;
          seen[t].push_back(i);
        });
      }
    });
  }
  const auto all_seen = [&] {
    for (const auto& s : seen) {
      if (s.size() != kEach) return false;
    }
    return true;
  };
  EXPECT_TRUE(spin_until(all_seen));
  for (auto& poster : posters) poster.join();
  EXPECT_TRUE(spin_until(all_seen));
  EXPECT_EQ(off_thread, 0);
  for (int t = 0; t < kThreads; ++t) {
    std::vector<int> expected(kEach);
    for (int i = 0; i < kEach; ++i) expected[i] = i;
    EXPECT_EQ(seen[t], expected) << "thread " << t;
  }
}

TEST(MainThread, WorkPostedByWorkRunsLater) {
  MainThread main_thread;
  std::vector<int> order;
  main_thread.post([&] {
    order.push_back(1);
    // Items 1 and 2 are both queued before the loop first turns, so this one lands behind 2;
    // running it inline would give 1, 3, 2.
    main_thread.post([&] { order.push_back(3); });
  });
  main_thread.post([&] { order.push_back(2); });
  EXPECT_TRUE(spin_until([&] { return order.size() == 3; }));
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
}

TEST(MainThread, DestroyedWithWorkPendingRunsNothing) {
  bool ran = false;
  {
    MainThread main_thread;
    main_thread.post([&] { ran = true; });
  }
  // Ten turns give anything left in the context its chance to run.
  for (int i = 0; i < 10; ++i) g_main_context_iteration(nullptr, FALSE);
  EXPECT_FALSE(ran);
}

}  // namespace
}  // namespace ostrel::gui
