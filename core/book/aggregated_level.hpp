#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "book/depth_book.hpp"

namespace ostrel::book {

// One price level of one side: every row whose price keys alike, largest contributor first.
struct AggregatedLevel {
  double price = 0.0;
  std::int64_t total_size = 0;
  std::vector<std::pair<std::string, std::int64_t>> exchanges;
  // How much liquidity was added (+) or pulled (-) here lately, prints aside; set by LevelFlow.
  std::int64_t pull_stack = 0;

  bool operator==(const AggregatedLevel&) const = default;
};

// Prices merge at a resolution of 0.0001: price * 10000 rounded half away from zero, saturated
// to the int64 range; a price that is not a number keys to 0.
std::int64_t price_key(double price);

// Groups the shown rows of one side into at most `depth` levels, best first (highest price first
// when `descending`), in O(n log n) for n rows. A level's price is that of its lowest-position
// row; its exchanges are listed largest size first, ties in position order. Rows of size 0 (the
// placeholders of the gateway's list) and rows whose price is not a number are not shown.
std::vector<AggregatedLevel> aggregate(const BookSide& side, std::uint64_t depth, bool descending);

}  // namespace ostrel::book
