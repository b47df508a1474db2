/*
 * Feeds sequences of book states to a MetricsTracker and checks the pressure ratio, its z-score,
 * the cumulative delta and the tick counts that come back. A table of named cases goes through
 * run(), which calls update() once per step and keeps only the last figures, so an expectation
 * describes the state after the whole sequence. Separate tests look at the windows, a NaN best
 * bid, overflowing totals and heap use. Each case starts from a new tracker, because delta,
 * windows and reference bid carry over from one update to the next.
 */
#include "metrics/metrics_tracker.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include "testing/allocation_counter.hpp"

namespace ostrel::metrics {
namespace {

using book::AggregatedLevel;
using ::testing::ElementsAre;

constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
constexpr auto kMin = std::numeric_limits<std::int64_t>::min();

// One emission's input: level totals per side (prices do not matter) and the best bid.
struct Step {
  std::vector<std::int64_t> bids;
  std::vector<std::int64_t> asks;
  std::optional<double> best_bid;
};

// Each total becomes a level of its own, so {200, 100} makes a side of 300 in two levels and an
// empty list makes an empty side.
std::vector<AggregatedLevel> levels(const std::vector<std::int64_t>& totals) {
  std::vector<AggregatedLevel> result;
  for (std::int64_t total : totals) result.push_back({10.0, total, {}});
  return result;
}

// The tracker belongs to the caller, who can still look at its windows afterwards. With no steps
// the result is a default MetricsFigures.
MetricsFigures run(MetricsTracker& tracker, const std::vector<Step>& steps) {
  MetricsFigures last;
  for (const Step& step : steps)
    last = tracker.update(levels(step.bids), levels(step.asks), step.best_bid);
  return last;
}

std::vector<Step> repeat(const Step& step, int times) { return std::vector<Step>(times, step); }

struct FiguresCase {
  std::string name;
  std::vector<Step> steps;
  MetricsFigures expected;  // after the last step
};

std::vector<FiguresCase> figures_cases() {
  std::vector<Step> rising;
  // Both ends count: 26 bids make 25 moves, since the first has nothing to be compared with.
  for (int i = 0; i <= 25; ++i) rising.push_back({{100}, {100}, 10.0 + 0.01 * i});
  // Ten moves up to 10.1, then fifteen down. The second loop starts at 1 so that 10.1 is not
  // repeated. A window of twenty drops the five oldest up-moves, which leaves 5 up and 15 down.
  std::vector<Step> up_then_down;
  for (int i = 0; i <= 10; ++i) up_then_down.push_back({{1}, {1}, 10.0 + 0.01 * i});
  for (int i = 1; i <= 15; ++i) up_then_down.push_back({{1}, {1}, 10.1 - 0.01 * i});
  // Expected figures are pressure, z, delta, upticks, downticks. Bids of 300 over asks of 100 give
  // pressure 3.0 and add (300 - 100) / 400 = 0.5 to the delta. Pressures 1 to 5 have mean 3 and
  // population deviation sqrt(2), so the last z is 2 / sqrt(2) = sqrt(2). The threshold case
  // starts from 0.0 so that the difference is 0.00001 itself, without rounding. The small moves of
  // 0.000009 would add up to a tick if the reference stayed at 10.0.
  return {
      {"FirstStep", {{{200, 100}, {100}, 10.0}}, {3.0, std::nullopt, 0.5, 0, 0}},
      {"FourthStepHasNoZ",
       {{{1}, {1}, {}}, {{2}, {1}, {}}, {{3}, {1}, {}}, {{4}, {1}, {}}},
       {4.0, std::nullopt, 0.0 + 1.0 / 3 + 0.5 + 0.6, 0, 0}},
      {"FifthStepGivesZ",
       {{{1}, {1}, {}}, {{2}, {1}, {}}, {{3}, {1}, {}}, {{4}, {1}, {}}, {{5}, {1}, {}}},
       {5.0, std::sqrt(2.0), 0.0 + 1.0 / 3 + 0.5 + 0.6 + 4.0 / 6, 0, 0}},
      {"EqualPressuresGiveZeroZ", repeat({{100}, {300}, {}}, 5), {1.0 / 3, 0.0, -2.5, 0, 0}},
      {"EmptyAskGivesPressureOne", {{{100}, {}, {}}}, {1.0, std::nullopt, 1.0, 0, 0}},
      {"ZeroAskTotalGivesPressureOne", {{{100}, {50, -50}, {}}}, {1.0, std::nullopt, 1.0, 0, 0}},
      {"EmptyBidSubtractsOne", {{{}, {100}, std::nullopt}}, {0.0, std::nullopt, -1.0, 0, 0}},
      {"BothEmptyLeaveDeltaAlone", {{{100}, {}, {}}, {{}, {}, {}}}, {1.0, std::nullopt, 1.0, 0, 0}},
      {"CentRiseIsUptick", {{{1}, {1}, 10.0}, {{1}, {1}, 10.01}}, {1.0, std::nullopt, 0.0, 1, 0}},
      {"CentFallIsDowntick", {{{1}, {1}, 10.0}, {{1}, {1}, 9.99}}, {1.0, std::nullopt, 0.0, 0, 1}},
      {"MoveOfExactlyThresholdIsNoTick",
       {{{1}, {1}, 0.0}, {{1}, {1}, 0.00001}, {{1}, {1}, 0.0}},
       {1.0, std::nullopt, 0.0, 0, 0}},
      {"SmallMoveStillBecomesReference",
       {{{1}, {1}, 10.0}, {{1}, {1}, 10.000009}, {{1}, {1}, 10.000018}},
       {1.0, std::nullopt, 0.0, 0, 0}},
      {"ReferenceKeptAcrossMissingBestBid",
       {{{1}, {1}, 10.0}, {{}, {1}, std::nullopt}, {{1}, {1}, 10.01}},
       {1.0, std::nullopt, -1.0, 1, 0}},
      {"TwentyFiveUpticksCountTwenty", rising, {1.0, 0.0, 0.0, 20, 0}},
      {"WindowKeepsLastTwentyMoves", up_then_down, {1.0, 0.0, 0.0, 5, 15}},
      // Totals saturate towards the sign of what overflowed them, and a sum of the two sides
      // that overflows still has the sign of its parts.
      {"NegativeTotalSaturatesLow", {{{kMin, -1}, {1}, {}}}, {-0x1p63, std::nullopt, 0.0, 0, 0}},
      {"HugeBidOverOneAskIsAlmostAllBid", {{{kMax}, {1}, {}}}, {0x1p63, std::nullopt, 1.0, 0, 0}},
      {"NegativeSidesOverflowingLeaveDelta",
       {{{kMin}, {-1}, {}}},
       {1.0, std::nullopt, 0.0, 0, 0}},
  };
}

class MetricsFiguresTable : public ::testing::TestWithParam<FiguresCase> {};

TEST_P(MetricsFiguresTable, LastStepGivesExpectedFigures) {
  const FiguresCase& c = GetParam();
  MetricsTracker tracker;
  const MetricsFigures got = run(tracker, c.steps);
  EXPECT_DOUBLE_EQ(got.pressure, c.expected.pressure);
  // Stops the case when only one side has a z, so the dereferences below always find a value.
  ASSERT_EQ(got.pressure_z.has_value(), c.expected.pressure_z.has_value());
  if (c.expected.pressure_z) {
    EXPECT_DOUBLE_EQ(*got.pressure_z, *c.expected.pressure_z);
  }
  EXPECT_DOUBLE_EQ(got.cumulative_delta, c.expected.cumulative_delta);
  // The accessor must agree with the figure that the last update returned.
  EXPECT_DOUBLE_EQ(tracker.cumulative_delta(), c.expected.cumulative_delta);
  EXPECT_EQ(got.upticks, c.expected.upticks);
  EXPECT_EQ(got.downticks, c.expected.downticks);
}

// The names become part of the test names, so they must be unique and hold no spaces.
INSTANTIATE_TEST_SUITE_P(Cases, MetricsFiguresTable, ::testing::ValuesIn(figures_cases()),
                         [](const auto& info) { return info.param.name; });

TEST(MetricsTracker, StartsEmpty) {
  MetricsTracker tracker;
  EXPECT_TRUE(tracker.pressure_window().empty());
  EXPECT_TRUE(tracker.tick_window().empty());
  EXPECT_EQ(tracker.last_best_bid(), std::nullopt);
  EXPECT_EQ(tracker.cumulative_delta(), 0.0);
}

TEST(MetricsTracker, EqualPressuresGiveExactlyZeroNotNoise) {
  // 1/3, 1/7, 1/11 and 1/13 have no exact binary form, so a rounded mean can leave a tiny
  // deviation and turn z into noise. Hence the exact comparison with 0.0. Six steps are enough, as
  // z appears from the fifth.
  for (std::int64_t ask : {3, 7, 11, 13}) {
    MetricsTracker tracker;
    const MetricsFigures got = run(tracker, repeat({{1}, {ask}, {}}, 6));
    ASSERT_TRUE(got.pressure_z.has_value());
    EXPECT_EQ(*got.pressure_z, 0.0) << ask;
  }
}

TEST(MetricsTracker, WindowsKeepTheLastTwentyOldestFirst) {
  MetricsTracker tracker;
  std::vector<Step> steps;
  // The ask is 1, so step i has pressure i and the last twenty are 11 to 30. The best bid is 10.01
  // on odd steps and 10.0 on even ones, so the oldest tick kept, into step 11, is a rise.
  for (int i = 1; i <= 30; ++i) steps.push_back({{i}, {1}, 10.0 + (i % 2 ? 0.01 : 0.0)});
  run(tracker, steps);
  ASSERT_EQ(tracker.pressure_window().size(), 20u);
  EXPECT_EQ(tracker.pressure_window().front(), 11.0);
  EXPECT_EQ(tracker.pressure_window().back(), 30.0);
  ASSERT_EQ(tracker.tick_window().size(), 20u);
  EXPECT_EQ(tracker.tick_window().back(), -1);  // step 30 is even: back down to 10.0
  EXPECT_EQ(tracker.tick_window().front(), +1);
  EXPECT_EQ(tracker.last_best_bid(), 10.0);
}

TEST(MetricsTracker, NanBestBidIsTreatedAsAbsent) {
  MetricsTracker tracker;
  // If NaN became the reference, the rise to 10.01 would have nothing to be measured against and
  // the tick would be lost.
  run(tracker, {{{1}, {1}, 10.0}, {{1}, {1}, std::nan("")}, {{1}, {1}, 10.01}});
  EXPECT_EQ(tracker.last_best_bid(), 10.01);
  EXPECT_THAT(tracker.tick_window(), ElementsAre(1));
}

TEST(MetricsTracker, HugeTotalsSaturateInsteadOfOverflowing) {
  MetricsTracker tracker;
  // Two kMax bids saturate at kMax, the same as the single ask, so the sides come out equal.
  const MetricsFigures got = tracker.update(levels({kMax, kMax}), levels({kMax}), {});
  EXPECT_DOUBLE_EQ(got.pressure, 1.0);
  EXPECT_DOUBLE_EQ(got.cumulative_delta, 0.0);
}

TEST(MetricsTracker, StepNeverAllocates) {
  // The levels are built before the first count is taken, so their own allocations stay out of it.
  const auto bids = levels({100, 200, 300, 400, 500, 600, 700});
  const auto asks = levels({150, 250, 350, 450, 550, 650, 750});
  MetricsTracker tracker;
  const std::size_t before = ostrel::testing::thread_allocations();
  // A hundred steps fill the windows of twenty and then push old values out, so both phases are
  // covered. The bid climbs six cents and falls back, giving ticks both ways.
  for (int i = 0; i < 100; ++i) tracker.update(bids, asks, 10.0 + 0.01 * (i % 7));
  EXPECT_EQ(ostrel::testing::thread_allocations() - before, 0u);
  EXPECT_EQ(tracker.pressure_window().size(), 20u);

  // The counter itself must see allocations, or the check above proves nothing.
  const std::size_t before_copy = ostrel::testing::thread_allocations();
  auto copy = std::make_unique<std::vector<AggregatedLevel>>(bids);
  EXPECT_GT(ostrel::testing::thread_allocations() - before_copy, 0u);
}

}  // namespace
}  // namespace ostrel::metrics
