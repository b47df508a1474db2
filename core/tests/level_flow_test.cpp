#include "book/level_flow.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <string>
#include <vector>

namespace ostrel::book {
namespace {

using namespace std::chrono_literals;
using Clock = LevelFlow::Clock;

// One side given as price -> sizes of its rows (one row per size).
using SideRows = std::map<double, std::vector<std::int64_t>>;

BookSide side_of(const SideRows& rows) {
  BookSide side;
  for (const auto& [price, sizes] : rows) {
    for (std::int64_t size : sizes) side.push_back(BookEntry{"V", price, size});
  }
  return side;
}

struct Snapshot {
  std::vector<AggregatedLevel> bids;
  std::vector<AggregatedLevel> asks;
};

// Observes the book at `at` seconds after t0, as the depth publisher does, at the given depth.
Snapshot observe(LevelFlow& flow, Clock::duration at, const SideRows& bid_rows,
                 const SideRows& ask_rows, std::uint64_t depth = 50) {
  const BookSide bids = side_of(bid_rows);
  const BookSide asks = side_of(ask_rows);
  Snapshot s{aggregate(bids, depth, true), aggregate(asks, depth, false)};
  flow.observe(Clock::time_point{} + at, bids, asks, s.bids, s.asks);
  return s;
}

std::map<double, std::int64_t> pull_stack_of(const std::vector<AggregatedLevel>& levels) {
  std::map<double, std::int64_t> out;
  for (const auto& level : levels) out[level.price] = level.pull_stack;
  return out;
}

TEST(LevelFlow, EatenPulledStackedAndAppearingLevels) {
  LevelFlow flow;
  const SideRows asks{{10.01, {500}}};
  const auto first = observe(flow, 0s, {{10.00, {600, 400}}, {9.99, {500}}, {9.98, {300}}}, asks);
  EXPECT_THAT(pull_stack_of(first.bids),
              (std::map<double, std::int64_t>{{10.00, 0}, {9.99, 0}, {9.98, 0}}));

  flow.traded(10.00, 400);
  flow.traded(10.00, 200);
  flow.traded(10.01, 100);  // the ask, eaten and refilled
  // Ten seconds on: 10.00 lost exactly what traded there, 9.99 was pulled, 9.98 stacked, 9.97
  // is new; the ask kept its size through a print, so it was refilled.
  const auto later = observe(flow, 10s, {{10.00, {400}}, {9.99, {100}}, {9.98, {300, 600}},
                                         {9.97, {200}}},
                             asks);
  EXPECT_THAT(pull_stack_of(later.bids),
              (std::map<double, std::int64_t>{{10.00, 0}, {9.99, -400}, {9.98, 600}, {9.97, 200}}));
  EXPECT_THAT(pull_stack_of(later.asks), (std::map<double, std::int64_t>{{10.01, 100}}));
}

// Samples are kept once a second; the reference is the newest one at least ten seconds old, and
// prints count from it on.
TEST(LevelFlow, TheWindowSlidesAndForgetsOlderChangesAndPrints) {
  struct Step {
    Clock::duration at;
    std::int64_t size_at_10;     // the one bid level's total
    std::int64_t traded_before;  // printed at 10.00 just before this step
    std::int64_t pull_stack;
  };
  const std::vector<Step> steps{
      {0s, 1000, 0, 0},           // reference 0 s
      {500ms, 2000, 0, 1000},     // no sample yet: still against 0 s
      {1s, 2000, 300, 1300},      // sample at 1 s holds 2000; the print counts (after 0 s)
      {5s, 2000, 0, 1300},        // sample at 5 s
      {10500ms, 2000, 0, 1300},   // 0 s is still the newest sample 10 s old
      {11s, 2000, 0, 0},          // reference 1 s (2000): the change and the print are gone
      {14s, 1500, 0, -500},       // pulled since 1 s
      {15s, 1500, 0, -500},       // reference 5 s, which also held 2000
      {25s, 1500, 0, 0},          // reference 15 s
  };
  LevelFlow flow;
  for (const auto& s : steps) {
    if (s.traded_before > 0) flow.traded(10.00, s.traded_before);
    const auto snap = observe(flow, s.at, {{10.00, {s.size_at_10}}}, {});
    ASSERT_EQ(snap.bids.size(), 1u);
    EXPECT_EQ(snap.bids[0].pull_stack, s.pull_stack)
        << "at " << std::chrono::duration<double>(s.at).count() << " s";
  }
}

// A level hidden by a shallow display depth is still measured, so it does not appear as new when
// the depth grows; prints before the first observation have nothing to count against.
TEST(LevelFlow, MeasuresTheWholeSideAndIgnoresPrintsBeforeTheFirstLook) {
  LevelFlow flow;
  flow.traded(9.98, 1000);
  const SideRows bids{{10.00, {100}}, {9.99, {100}}, {9.98, {700}}};
  observe(flow, 0s, bids, {}, 1);
  const auto deeper = observe(flow, 2s, bids, {}, 3);
  EXPECT_THAT(pull_stack_of(deeper.bids),
              (std::map<double, std::int64_t>{{10.00, 0}, {9.99, 0}, {9.98, 0}}));
}

TEST(LevelFlow, AnEmptiedBookPullsEverythingAndComesBackAsStacked) {
  LevelFlow flow;
  observe(flow, 0s, {{10.00, {500}}}, {{10.01, {300}}});
  observe(flow, 2s, {}, {});
  // Refilled: the book held the same sizes 3 s ago, but the reference is still 0 s.
  const auto back = observe(flow, 3s, {{10.00, {800}}}, {{10.02, {300}}});
  EXPECT_EQ(back.bids[0].pull_stack, 300);
  EXPECT_EQ(back.asks[0].pull_stack, 300);  // a new price
}

}  // namespace
}  // namespace ostrel::book
