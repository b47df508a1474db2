#include "reload_budget.hpp"

#include <gtest/gtest.h>

namespace ostrel::gui {
namespace {

TEST(ReloadBudget, AllowsThreeReloadsInAnyMinute) {
  ReloadBudget budget;
  const ReloadBudget::Clock::time_point start{};
  // Milliseconds after the start, and whether a reload is allowed then.
  const struct {
    int at;
    bool allowed;
  } steps[] = {{0, true},       {10'000, true},  {20'000, true},
               {30'000, false}, {59'999, false}, {60'000, true},  // the first has left the minute
               {61'000, false}, {70'000, true}};
  for (const auto& step : steps) {
    EXPECT_EQ(budget.take(start + std::chrono::milliseconds(step.at)), step.allowed) << step.at;
  }
}

}  // namespace
}  // namespace ostrel::gui
