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

struct Row {
  const BookEntry* entry;
  std::uint32_t slot;
};

struct Scratch {
  std::vector<LevelSlot> slots;
  std::vector<Row> rows;
  std::vector<std::uint32_t> order;
  std::vector<std::uint32_t> begin_of;
  std::vector<const BookEntry*> members;
  std::vector<std::uint32_t> filled;

  void clear() {
    slots.clear();
    rows.clear();
    order.clear();
    begin_of.clear();
    members.clear();
    filled.clear();
  }
};

constexpr std::uint32_t kDropped = std::numeric_limits<std::uint32_t>::max();

// Lists here are short and usually close to sorted already (rows come in price order), where an
// insertion sort beats std::stable_sort and needs no temporary buffer. Both are stable.
template <typename It, typename Less>
void stable_sort_small(It first, It last, Less less) {
  if (last - first > 64) {
    std::stable_sort(first, last, less);
    return;
  }
  for (It i = first; i != last; ++i) {
    auto value = std::move(*i);
    It j = i;
    for (; j != first && less(value, *(j - 1)); --j) *j = std::move(*(j - 1));
    *j = std::move(value);
  }
}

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

  // Levels are found and cut to depth first, and contributors are ordered as row references;
  // market-maker texts are copied once, straight into their final place. The working lists are
  // kept per thread so that a call allocates only what it returns.
  thread_local Scratch scratch;
  auto& [slots, rows, order, begin_of, members, filled] = scratch;
  scratch.clear();
  std::size_t last_slot = 0;
  for (const auto& [position, entry] : side) {
    const std::int64_t key = price_key(entry.price);
    // Neighbouring rows mostly share a price, so the previous row's level is tried first.
    auto slot = slots.begin() + static_cast<std::ptrdiff_t>(last_slot);
    if (slots.empty() || slot->key != key) {
      slot = std::find_if(slots.begin(), slots.end(),
                          [key](const LevelSlot& s) { return s.key == key; });
    }
    if (slot == slots.end()) {
      slots.push_back({key, entry.price, 0, 0, kDropped});
      slot = slots.end() - 1;
    }
    slot->total_size = add_saturating(slot->total_size, entry.size);
    ++slot->rows;
    last_slot = static_cast<std::size_t>(slot - slots.begin());
    rows.push_back({&entry, static_cast<std::uint32_t>(last_slot)});
  }

  for (std::uint32_t i = 0; i < slots.size(); ++i) order.push_back(i);
  stable_sort_small(order.begin(), order.end(), [&](std::uint32_t a, std::uint32_t b) {
    const double pa = slots[a].price;
    const double pb = slots[b].price;
    if (std::isnan(pa)) return false;
    if (std::isnan(pb)) return true;
    return descending ? pa > pb : pa < pb;
  });
  if (order.size() > depth) order.resize(static_cast<std::size_t>(depth));

  // Each kept level's rows, grouped per level in row order.
  begin_of.assign(order.size() + 1, 0);
  for (std::uint32_t out = 0; out < order.size(); ++out) {
    slots[order[out]].output = out;
    begin_of[out + 1] = begin_of[out] + slots[order[out]].rows;
  }
  members.resize(begin_of.back());
  filled.assign(begin_of.begin(), begin_of.end() - 1);
  for (const Row& row : rows) {
    const std::uint32_t out = slots[row.slot].output;
    if (out != kDropped) members[filled[out]++] = row.entry;
  }

  result.resize(order.size());
  for (std::uint32_t out = 0; out < order.size(); ++out) {
    const LevelSlot& slot = slots[order[out]];
    AggregatedLevel& level = result[out];
    level.price = slot.price;
    level.total_size = slot.total_size;
    const auto first = members.begin() + begin_of[out];
    const auto last = members.begin() + begin_of[out + 1];
    stable_sort_small(first, last,
                      [](const BookEntry* a, const BookEntry* b) { return a->size > b->size; });
    level.exchanges.reserve(slot.rows);
    for (auto it = first; it != last; ++it) {
      level.exchanges.emplace_back((*it)->market_maker, (*it)->size);
    }
  }
  return result;
}

}  // namespace ostrel::book
