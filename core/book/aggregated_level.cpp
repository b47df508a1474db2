#include "book/aggregated_level.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>
#include <vector>

#include "book/saturating.hpp"

namespace ostrel::book {

namespace {

// One shown row: its level's key and the entry. Rows are visited in position order, so the
// position breaks ties among equal keys or sizes.
struct Row {
  std::int64_t key;
  std::int32_t position;
  const BookEntry* entry;
};

// Below this many elements an insertion sort; rows mostly arrive in price order already, where it
// is one pass. Above it std::sort, which keeps the worst case at n log n without a buffer.
constexpr std::ptrdiff_t kSmallSort = 32;

template <typename Less>
void sort_rows(std::vector<Row>::iterator first, std::vector<Row>::iterator last, Less less) {
  if (std::is_sorted(first, last, less)) return;
  if (last - first > kSmallSort) {
    std::sort(first, last, less);
    return;
  }
  for (auto i = first; i != last; ++i) {
    const Row value = *i;
    auto j = i;
    for (; j != first && less(value, *(j - 1)); --j) *j = *(j - 1);
    *j = value;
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

  // The shown rows sorted best key first (position breaking ties) put each level's rows next to
  // each other, lowest position first. The working list is kept per thread so that a call
  // allocates only what it returns.
  thread_local std::vector<Row> rows;
  rows.clear();
  for (const auto& [position, entry] : side) {
    if (entry.size == 0 || std::isnan(entry.price)) continue;
    rows.push_back({price_key(entry.price), position, &entry});
  }
  sort_rows(rows.begin(), rows.end(), [descending](const Row& a, const Row& b) {
    if (a.key != b.key) return descending ? a.key > b.key : a.key < b.key;
    return a.position < b.position;
  });

  result.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(depth, rows.size())));
  for (auto first = rows.begin(); first != rows.end() && result.size() < depth;) {
    auto last = first + 1;
    while (last != rows.end() && last->key == first->key) ++last;
    AggregatedLevel& level = result.emplace_back();
    level.price = first->entry->price;
    for (auto it = first; it != last; ++it) {
      level.total_size = add_saturating(level.total_size, it->entry->size);
    }
    sort_rows(first, last, [](const Row& a, const Row& b) {
      if (a.entry->size != b.entry->size) return a.entry->size > b.entry->size;
      return a.position < b.position;
    });
    level.exchanges.reserve(static_cast<std::size_t>(last - first));
    for (auto it = first; it != last; ++it) {
      level.exchanges.emplace_back(it->entry->market_maker, it->entry->size);
    }
    first = last;
  }
  return result;
}

}  // namespace ostrel::book
