#include "book/aggregated_level.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace ostrel::book {

namespace {

// Sizes come saturated from the broker link; their sums saturate too rather than overflow.
std::int64_t add_saturating(std::int64_t a, std::int64_t b) {
  std::int64_t sum = 0;
  if (__builtin_add_overflow(a, b, &sum)) {
    return b > 0 ? std::numeric_limits<std::int64_t>::max()
                 : std::numeric_limits<std::int64_t>::min();
  }
  return sum;
}

struct LevelSlot {
  std::int64_t key;
  double price;
  std::int64_t total_size;
  std::uint32_t rows;
  std::uint32_t output;  // index in the result, or kDropped
};

constexpr std::uint32_t kDropped = std::numeric_limits<std::uint32_t>::max();

}  // namespace

std::int64_t price_key(double price) {
  if (std::isnan(price)) return 0;
  const double scaled = std::round(price * 10000.0);
  if (scaled >= 0x1p63) return std::numeric_limits<std::int64_t>::max();
  if (scaled < -0x1p63) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(scaled);
}

std::vector<AggregatedLevel> aggregate(const BookSide& side, std::uint64_t depth, bool descending) {
  std::vector<AggregatedLevel> result;
  if (depth == 0 || side.empty()) return result;

  // Levels are found first and cut to depth before any market-maker text is copied, so rows of
  // levels that are not shown cost no allocation.
  std::vector<LevelSlot> slots;
  slots.reserve(side.size());
  std::vector<std::uint32_t> row_slot;
  row_slot.reserve(side.size());
  for (const auto& [position, entry] : side) {
    const std::int64_t key = price_key(entry.price);
    auto slot = std::find_if(slots.begin(), slots.end(),
                             [key](const LevelSlot& s) { return s.key == key; });
    if (slot == slots.end()) {
      slots.push_back({key, entry.price, 0, 0, kDropped});
      slot = slots.end() - 1;
    }
    slot->total_size = add_saturating(slot->total_size, entry.size);
    ++slot->rows;
    row_slot.push_back(static_cast<std::uint32_t>(slot - slots.begin()));
  }

  std::vector<std::uint32_t> order(slots.size());
  for (std::uint32_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(), [&](std::uint32_t a, std::uint32_t b) {
    const double pa = slots[a].price;
    const double pb = slots[b].price;
    if (std::isnan(pa)) return false;
    if (std::isnan(pb)) return true;
    return descending ? pa > pb : pa < pb;
  });
  if (order.size() > depth) order.resize(static_cast<std::size_t>(depth));

  result.reserve(order.size());
  for (std::uint32_t index : order) {
    LevelSlot& slot = slots[index];
    slot.output = static_cast<std::uint32_t>(result.size());
    AggregatedLevel& level = result.emplace_back();
    level.price = slot.price;
    level.total_size = slot.total_size;
    level.exchanges.reserve(slot.rows);
  }
  std::size_t row = 0;
  for (const auto& [position, entry] : side) {
    const std::uint32_t output = slots[row_slot[row++]].output;
    if (output != kDropped) result[output].exchanges.emplace_back(entry.market_maker, entry.size);
  }
  for (AggregatedLevel& level : result) {
    std::stable_sort(level.exchanges.begin(), level.exchanges.end(),
                     [](const auto& a, const auto& b) { return a.second > b.second; });
  }
  return result;
}

}  // namespace ostrel::book
