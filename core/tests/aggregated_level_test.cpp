/*
 * Pins down how rows of one book side are grouped into price levels. Hand-written cases fix the
 * price key, the choice of displayed price, the order of contributors, saturation and the depth
 * cut. A slow, plainly written grouping then serves as the yardstick for random sides. The cases
 * build their input through side_of, where a row's place in the list is its position, so
 * reordering rows changes what is being tested.
 */
#include "book/aggregated_level.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <utility>
#include <vector>

namespace ostrel::book {
namespace {

using Exchanges = std::vector<std::pair<std::string, std::int64_t>>;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

constexpr double kNan = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();

// Rows at positions 0, 1, 2, ... in the order given.
BookSide side_of(const std::vector<BookEntry>& rows) {
  BookSide side;
  for (const BookEntry& row : rows) side.push_back(row);
  return side;
}

// Reduces levels to their prices, so a case can check order and cut without spelling out sizes and
// contributors.
std::vector<double> prices_of(const std::vector<AggregatedLevel>& levels) {
  std::vector<double> prices;
  for (const auto& level : levels) prices.push_back(level.price);
  return prices;
}

// The key is the price in steps of 0.0001: 10.00005 lies on a half and goes up to 100001, while
// 12.34565 gives 123456 because the double arithmetic stays under the half. NaN gets key 0, the
// same as a price of zero, so callers have to sort NaN out themselves. The last case is two
// representable doubles below 2^63, that is 2^63 - 2048, and must come through unsaturated.
TEST(PriceKey, RoundsHalfAwayFromZeroInDoubleAndSaturates) {
  const std::vector<std::pair<double, std::int64_t>> cases{{10.00004, 100000},
                                                           {10.00001, 100000},
                                                           {10.00005, 100001},
                                                           {12.34565, 123456},
                                                           {-10.00005, -100001},
                                                           {0.0, 0},
                                                           {-0.0, 0},
                                                           {kNan, 0},
                                                           {1e300, kMax},
                                                           {-1e300, kMin},
                                                           {kInf, kMax},
                                                           {-kInf, kMin},
                                                           {9e14, 9000000000000000000},
                                                           // 2^63 itself does not fit
                                                           {0x1p63 / 10000.0, kMax},
                                                           {0x1p63 / 10000.0 * (1 - 0x1p-52),
                                                            9223372036854773760}};
  for (const auto& [price, key] : cases) EXPECT_EQ(price_key(price), key) << price;
}

TEST(Aggregate, EmptySideOrZeroDepthGivesNoLevels) {
  EXPECT_THAT(aggregate(BookSide{}, 7, true), IsEmpty());
  // The row is a valid one, so only the depth of 0 can empty the result.
  EXPECT_THAT(aggregate(side_of({{"A", 10.0, 100}}), 0, true), IsEmpty());
}

TEST(Aggregate, MergesPricesWithEqualKeyUsingLowestPositionPrice) {
  // Both prices have key 100000, so they share a level. The row at position 0 names its price, and
  // swapping the rows below changes the price but not the grouping.
  const auto levels = aggregate(side_of({{"A", 10.00004, 100}, {"B", 10.00001, 50}}), 7, true);
  ASSERT_EQ(levels.size(), 1u);
  EXPECT_EQ(levels[0].price, 10.00004);
  EXPECT_EQ(levels[0].total_size, 150);

  const auto swapped = aggregate(side_of({{"B", 10.00001, 50}, {"A", 10.00004, 100}}), 7, true);
  ASSERT_EQ(swapped.size(), 1u);
  EXPECT_EQ(swapped[0].price, 10.00001);

  EXPECT_EQ(aggregate(side_of({{"A", 10.00005, 1}, {"B", 10.00004, 1}}), 7, true).size(), 2u);
  EXPECT_EQ(aggregate(side_of({{"A", 12.34565, 1}, {"B", 12.3456, 1}}), 7, true).size(), 1u);
}

// B has two rows and keeps two entries, 300 and 40, as rows of one exchange are not summed. A and
// C tie at 100 and stay in row order. The total is 100 + 300 + 100 + 40 = 540.
TEST(Aggregate, ListsContributorsLargestFirstKeepingRowOrderForTies) {
  const auto levels = aggregate(
      side_of({{"A", 10.0, 100}, {"B", 10.0, 300}, {"C", 10.0, 100}, {"B", 10.0, 40}}), 7, false);
  ASSERT_EQ(levels.size(), 1u);
  EXPECT_EQ(levels[0].total_size, 540);
  EXPECT_EQ(levels[0].exchanges, (Exchanges{{"B", 300}, {"A", 100}, {"C", 100}, {"B", 40}}));
}

// A negative size is a real contribution, unlike a size of zero: 100 - 30 leaves 70, and the row
// is listed last, even without an exchange name.
TEST(Aggregate, NegativeSizeLowersTotal) {
  const auto levels = aggregate(side_of({{"A", 10.0, 100}, {"", 10.0, -30}}), 7, true);
  ASSERT_EQ(levels.size(), 1u);
  EXPECT_EQ(levels[0].total_size, 70);
  EXPECT_EQ(levels[0].exchanges, (Exchanges{{"A", 100}, {"", -30}}));
}

// Signed overflow is undefined behaviour in C++, so the sum has to stop at the limit instead of
// wrapping to the other sign.
TEST(Aggregate, TotalSaturatesInsteadOfOverflowing) {
  const auto up = aggregate(side_of({{"A", 10.0, kMax}, {"B", 10.0, 5}}), 7, true);
  EXPECT_EQ(up[0].total_size, kMax);
  const auto down = aggregate(side_of({{"A", 10.0, kMin}, {"B", 10.0, -5}}), 7, true);
  EXPECT_EQ(down[0].total_size, kMin);
}

TEST(Aggregate, OrdersBestFirstAndCutsToDepth) {
  // The rows are deliberately not in price order, so a cut made before sorting would keep the
  // wrong levels: the first three rows lack 10.2 and 10.0.
  const BookSide side =
      side_of({{"A", 10.1, 1}, {"B", 9.9, 2}, {"C", 10.3, 3}, {"D", 10.0, 4}, {"E", 10.2, 5}});
  EXPECT_THAT(prices_of(aggregate(side, 3, true)), ElementsAre(10.3, 10.2, 10.1));
  EXPECT_THAT(prices_of(aggregate(side, 3, false)), ElementsAre(9.9, 10.0, 10.1));
  EXPECT_EQ(aggregate(side, 100, true).size(), 5u);
  const auto cut = aggregate(side, 1, false);
  ASSERT_EQ(cut.size(), 1u);
  EXPECT_EQ(cut[0].exchanges, (Exchanges{{"B", 2}}));
}

// Placeholders (size 0) and prices that are not numbers are not shown: they make no level, add
// no exchange and give no level its price.
TEST(Aggregate, LeavesOutPlaceholdersAndPricesThatAreNotNumbers) {
  // Each row would show if it were not left out. P at 10.2 would be the best bid and Z at 0.0 the
  // best ask. Q shares key 101000 with A and stands before it, so it would turn the level's price
  // into 10.10004.
  const BookSide side = side_of({{"P", 10.2, 0},
                                 {"N", kNan, 5},
                                 {"Q", 10.10004, 0},
                                 {"A", 10.1, 1},
                                 {"B", 9.9, 3},
                                 {"Z", 0.0, 0}});
  const auto bids = aggregate(side, 7, true);
  EXPECT_THAT(prices_of(bids), ElementsAre(10.1, 9.9));
  EXPECT_EQ(bids[0].exchanges, (Exchanges{{"A", 1}}));
  EXPECT_THAT(prices_of(aggregate(side, 7, false)), ElementsAre(9.9, 10.1));
  EXPECT_THAT(aggregate(side_of({{"P", 10.0, 0}, {"N", kNan, 1}}), 7, true), IsEmpty());
}

// The grouping written the plain way: a map from key to level, then two stable sorts.
std::vector<AggregatedLevel> reference_aggregate(const BookSide& side, std::uint64_t depth,
                                                 bool descending) {
  // The two vectors run in parallel: keys[i] belongs to levels[i], in order of first appearance.
  std::vector<std::int64_t> keys;
  std::vector<AggregatedLevel> levels;
  for (const auto& [position, entry] : side) {
    // Must come before price_key, which would give a NaN price the key of a zero price and merge
    // the two.
    if (entry.size == 0 || std::isnan(entry.price)) continue;
    const auto key = price_key(entry.price);
    auto found = std::find(keys.begin(), keys.end(), key);
    if (found == keys.end()) {
      keys.push_back(key);
      // Rows are visited by position, so the first row of a key fixes the price and later ones
      // only add size.
      levels.push_back({entry.price, 0, {}});
      // push_back may have moved the storage, which makes the old iterator unusable.
      found = keys.end() - 1;
    }
    AggregatedLevel& level = levels[static_cast<std::size_t>(found - keys.begin())];
    // A plain sum is enough here, as the random test stays below 300 * 1000 in total.
    level.total_size += entry.size;
    level.exchanges.emplace_back(entry.market_maker, entry.size);
  }
  for (auto& level : levels) {
    // Stability keeps equal sizes in row order, which an ordinary sort would not promise.
    std::stable_sort(level.exchanges.begin(), level.exchanges.end(),
                     [](const auto& a, const auto& b) { return a.second > b.second; });
  }
  std::stable_sort(levels.begin(), levels.end(), [&](const auto& a, const auto& b) {
    return descending ? a.price > b.price : a.price < b.price;
  });
  // Cutting comes after sorting, so the best levels survive and not the first ones seen.
  if (levels.size() > depth) levels.resize(depth);
  return levels;
}

TEST(Aggregate, MatchesPlainGroupingOnRandomSides) {
  // A fixed seed and the standard's exact definition of mt19937 give the same sides on every run,
  // so a reported round can be reproduced.
  std::mt19937 rng(42);
  const std::vector<std::string> venues{"NSDQ", "ARCA", "BATS", "EDGX", "IEX", ""};
  for (int round = 0; round < 300; ++round) {
    // Up to 150 distinct prices in up to 300 rows, in random or price order, few or many sizes.
    const unsigned rows = 1 + rng() % 300;
    const unsigned prices = 1 + rng() % 150;
    // Odd rounds draw sizes 0 to 3, which gives many ties and placeholders; even rounds draw 0 to
    // 999, where ties are rare.
    const unsigned sizes = round % 2 ? 4 : 1000;
    BookSide side;
    for (unsigned p = 0; p < rows; ++p) {
      // Every third round rises in price with the row number: with 300 rows and 150 prices, rows 0
      // and 1 both get tick 0. The others are scattered.
      const unsigned tick = round % 3 == 0 ? p * prices / rows : rng() % prices;
      // Neighbouring ticks are 100 keys apart, so rows merge only when they drew the same tick.
      const double price = 100.0 + 0.01 * static_cast<double>(tick);
      side.push_back(
          {venues[rng() % venues.size()], price, static_cast<std::int64_t>(rng() % sizes)});
    }
    // Ranges from 0 to 199 while there are at most 150 levels, so both real cuts and depths beyond
    // the end occur.
    const std::uint64_t depth = rng() % 200;
    for (bool descending : {true, false}) {
      ASSERT_EQ(aggregate(side, depth, descending), reference_aggregate(side, depth, descending))
          << "round " << round;
    }
  }
}

}  // namespace
}  // namespace ostrel::book
