#include "depth_rows.hpp"

#include <gtest/gtest.h>

#include <optional>

namespace ostrel::gui {
namespace {

using namespace std::chrono_literals;

TEST(DepthRows, FirstRequestIsAMultipleOfTheDepthBetweenTheOptionAndTheCeiling) {
  struct Case {
    std::int32_t option;
    std::uint64_t depth;
    std::int32_t rows;
  };
  const Case cases[] = {
      {10, 7, 35},
      {10, 1, 10},                      // never below the option
      {10, 50, 250},                    // the ceiling
      {10, 0xFFFF'FFFF'FFFF'FFFFull, 250},  // a depth past any book cannot overflow
      {400, 50, 400},                   // an option above the ceiling is the user's to ask
      {-3, 7, 35},
      {10, 0, 10},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(first_rows(c.option, c.depth), c.rows) << c.option << " / " << c.depth;
  }
}

// Levels shown and rows held a side, rows requested -> the next request, or none.
TEST(DepthRows, MoreRowsOnlyForAFullSideShowingTooFewLevels) {
  struct Case {
    const char* what;
    std::uint64_t depth;
    std::int32_t requested;
    SideFill bids;
    SideFill asks;
    std::int32_t ceiling;
    std::optional<std::int32_t> next;
  };
  const Case cases[] = {
      {"enough levels", 7, 35, {35, 7}, {35, 7}, 250, std::nullopt},
      // 35 rows made 4 levels: 9 venues a level, 7 levels of them and a quarter more.
      {"full side, few levels", 7, 35, {35, 4}, {35, 7}, 250, 78},
      {"the asks decide too", 7, 35, {35, 7}, {35, 5}, 250, 61},
      {"a thin book: rows left unfilled", 7, 35, {20, 3}, {12, 2}, 250, std::nullopt},
      {"one price for every row", 7, 35, {35, 0}, {35, 7}, 250, 70},
      {"at the ceiling", 7, 250, {250, 4}, {250, 7}, 250, std::nullopt},
      {"cut at the ceiling", 20, 200, {200, 10}, {200, 20}, 250, 250},
      {"under a fallback's ceiling", 7, 35, {35, 4}, {35, 7}, 40, 40},
      {"a deeper display depth, sides not full", 20, 35, {30, 6}, {30, 6}, 250, 100},
      {"a deeper display depth, at the venues a level has here", 20, 35, {35, 7}, {35, 7}, 250,
       125},
      {"a shallower one never asks", 3, 35, {35, 3}, {35, 3}, 250, std::nullopt},
      {"nothing held yet", 7, 35, {0, 0}, {0, 0}, 250, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(rows_needed(10, c.depth, c.requested, c.bids, c.asks, c.ceiling), c.next) << c.what;
  }
}

TEST(RowsPlanner, AsksOnceTheDepthStandsStillAndNeverBesideAWaitingRequest) {
  const auto t0 = RowsPlanner::Clock::time_point{} + 1h;
  RowsPlanner plan(10, 35, t0);
  const SideFill full{35, 7};
  // The connect's request still waits for its rows.
  EXPECT_EQ(plan.next(t0, 20, full, full), std::nullopt);
  plan.arrived();
  EXPECT_EQ(plan.next(t0, 7, full, full), std::nullopt);

  // A slider drag: every step restarts the wait; one request when it stops.
  for (int step = 0; step < 10; ++step) {
    const auto at = t0 + step * 50ms;
    plan.depth_changed(at);
    EXPECT_EQ(plan.next(at, 8 + step, full, full), std::nullopt);
  }
  const auto still = t0 + 450ms + RowsPlanner::kSettle;
  ASSERT_EQ(plan.next(still, 50, full, full), 250);
  plan.sent(250, still);
  EXPECT_TRUE(plan.waiting());
  EXPECT_EQ(plan.next(still + 1s, 50, full, full), std::nullopt);
  EXPECT_FALSE(plan.overdue(still + 1s));
  EXPECT_TRUE(plan.overdue(still + RowsPlanner::kFirstRowsWait));
  plan.arrived();
  EXPECT_EQ(plan.requested(), 250);
  EXPECT_EQ(plan.next(still + 4s, 50, {250, 50}, {250, 50}), std::nullopt);
}

TEST(RowsPlanner, ARefusedLargerRequestFallsBackToWhatTheGatewayTookAndNeverAsksMore) {
  const auto t0 = RowsPlanner::Clock::time_point{} + 1h;
  RowsPlanner plan(10, 35, t0);
  plan.arrived();
  plan.sent(100, t0);
  // A refusal that is about permissions is the feed's end, whatever the rows.
  EXPECT_EQ(plan.refused(354, 20), std::nullopt);
  EXPECT_EQ(plan.refused(322, 20), 35);
  plan.sent(35, t0);
  plan.arrived();
  EXPECT_EQ(plan.ceiling(), 35);
  EXPECT_EQ(plan.next(t0 + 1s, 20, {35, 7}, {35, 7}), std::nullopt);
  // A refusal after the rows came is late: nothing to fall back to.
  EXPECT_EQ(plan.refused(322, 20), std::nullopt);
}

TEST(RowsPlanner, ARefusedFirstRequestFallsBackToTheLargerOfOptionAndDepthOnce) {
  const auto t0 = RowsPlanner::Clock::time_point{} + 1h;
  RowsPlanner plan(10, 35, t0);
  EXPECT_EQ(plan.refused(322, 7), 10);
  plan.sent(10, t0);
  EXPECT_EQ(plan.refused(322, 7), std::nullopt);

  RowsPlanner deep(10, 60, t0);
  EXPECT_EQ(deep.refused(322, 12), 12);
  EXPECT_FALSE(refusal_not_about_rows(322));
  EXPECT_TRUE(refusal_not_about_rows(10092));
  EXPECT_TRUE(refusal_not_about_rows(309));
}

}  // namespace
}  // namespace ostrel::gui
