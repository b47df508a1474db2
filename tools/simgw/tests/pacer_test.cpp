#include "simgw/pacer.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>

namespace ostrel::simgw {
namespace {

using namespace std::chrono_literals;
using Clock = Pacer::Clock;

// Events taken over `seconds` by a caller that wakes every `tick`.
std::uint64_t run(Pacer& pacer, Clock::time_point t0, Clock::duration tick, double seconds) {
  std::uint64_t n = 0;
  const auto end =
      t0 + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  for (auto now = t0;; now += tick) {
    now = std::min(now, end);
    while (pacer.take(now)) ++n;
    if (now == end) return n;
  }
}

// Rates far above one event per wake-up come out whole, in batches.
TEST(Pacer, DeliversTheRateWhateverTheWakeUps) {
  const auto t0 = Clock::time_point{} + 1h;
  for (const double rate : {3.0, 40.0, 15000.0, 83000.0}) {
    for (const auto tick : {Clock::duration(1ms), Clock::duration(7ms), Clock::duration(50us)}) {
      SCOPED_TRACE(std::to_string(rate) + " per second, tick " + std::to_string(tick.count()));
      Pacer even(rate, t0);
      EXPECT_NEAR(static_cast<double>(run(even, t0, tick, 10.0)), rate * 10, 1.0);
      Pacer poisson(rate, t0, 42);
      // The mean of a Poisson count is its rate; five standard deviations, plus one for rate 3.
      EXPECT_NEAR(static_cast<double>(run(poisson, t0, tick, 10.0)), rate * 10,
                  5 * std::sqrt(rate * 10) + 1);
    }
  }
}

TEST(Pacer, NextAtIsWhenTheNextEventIsDue) {
  const auto t0 = Clock::time_point{} + 1h;
  Pacer pacer(100.0, t0, 7);
  for (int i = 0; i < 50; ++i) {
    const auto due = pacer.next_at();
    ASSERT_GE(due, t0);
    EXPECT_FALSE(pacer.take(due - 1us));
    EXPECT_TRUE(pacer.take(due));
    EXPECT_GE(pacer.next_at(), due);
  }
}

// A caller held back for a minute does not get a minute's events at once.
TEST(Pacer, ResumesAtItsRateAfterFallingBehind) {
  const auto t0 = Clock::time_point{} + 1h;
  Pacer pacer(1000.0, t0);
  const auto later = t0 + 60s;
  std::uint64_t burst = 0;
  while (pacer.take(later)) ++burst;
  EXPECT_EQ(burst, 1u);
  EXPECT_NEAR(static_cast<double>(run(pacer, later, 1ms, 1.0)), 1000.0, 2.0);
  // Less than a second behind is caught up in full.
  Pacer close(1000.0, t0);
  std::uint64_t caught = 0;
  while (close.take(t0 + 500ms)) ++caught;
  EXPECT_EQ(caught, 500u);
}

}  // namespace
}  // namespace ostrel::simgw
