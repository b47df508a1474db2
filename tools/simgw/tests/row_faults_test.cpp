/*
 * Tests when the simulator's per-row faults fall due, without a server. after_row depends only on
 * the options and the row number, while reset_due advances a counter that the caller owns, so
 * streams can each keep their own.
 */
#include "simgw/row_faults.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace ostrel::simgw {
namespace {

TEST(RowFaults, EachSwitchActsAtItsRowAndOnlyWhenSet) {
  Options options;
  options.garbage_after = 3;
  options.oversize_after = 5;
  options.end_after = 4;
  const RowFaults faults(options);
  using After = RowFaults::After;
  // Garbage and oversize hold for one row only, but close holds from its row onwards, so row 5 has
  // both oversize and close.
  const struct {
    std::uint64_t row;
    After after;
  } cases[] = {
      {1, {}},
      {3, {.garbage = true}},
      {4, {.close = true}},
      {5, {.oversize = true, .close = true}},  // past the end row, still closing
      {6, {.close = true}},
  };
  for (const auto& c : cases) EXPECT_EQ(faults.after_row(c.row), c.after) << c.row;
  EXPECT_EQ(RowFaults(Options{}).after_row(3), After{});
}

TEST(RowFaults, AStreamResetsEveryNRows) {
  Options options;
  options.reset_every = 3;
  const RowFaults faults(options);
  std::uint64_t since = 0;
  std::string pattern;
  // With three rows to a reset, rows 3 and 6 give R.
  for (int row = 0; row < 7; ++row) pattern += faults.reset_due(since) ? 'R' : '.';
  EXPECT_EQ(pattern, "..R..R.");
  std::uint64_t never = 0;
  for (int row = 0; row < 10; ++row) EXPECT_FALSE(RowFaults(Options{}).reset_due(never));
}

}  // namespace
}  // namespace ostrel::simgw
