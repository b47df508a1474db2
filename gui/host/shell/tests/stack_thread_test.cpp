/*
 * Checks that run_on_thread_with_stack runs its callback on a new thread with the requested stack,
 * and returns false without running it when no thread can be created.
 */
#include "stack_thread.hpp"

#include <gtest/gtest.h>
#include <pthread.h>

#include <cstdint>
#include <thread>

namespace ostrel::gui {
namespace {

TEST(RunOnThreadWithStack, RunsOnAnotherThreadWithTheStackAndWaits) {
  constexpr std::size_t kEight = 8 * 1024 * 1024;
  std::size_t stack = 0;
  std::thread::id where;
  ASSERT_TRUE(run_on_thread_with_stack(kEight, [&] {
    pthread_attr_t attr;
    // A failed ASSERT leaves just this lambda; stack then stays 0 and the size check below fails
    // too.
    ASSERT_EQ(pthread_getattr_np(pthread_self(), &attr), 0);
    pthread_attr_getstacksize(&attr, &stack);
    pthread_attr_destroy(&attr);
    where = std::this_thread::get_id();
  }));
  // Both written by the thread: seen here only because the call waited for it.
  EXPECT_GE(stack, kEight);
  EXPECT_NE(where, std::this_thread::get_id());
}

TEST(RunOnThreadWithStack, ReportsAThreadThatCannotBeCreated) {
  bool ran = false;
  EXPECT_FALSE(run_on_thread_with_stack(SIZE_MAX / 2, [&] { ran = true; }));
  EXPECT_FALSE(ran);
}

}  // namespace
}  // namespace ostrel::gui
