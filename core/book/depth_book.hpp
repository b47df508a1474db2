#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "book/book_entry.hpp"
#include "book/depth_update.hpp"

namespace ostrel::book {

// The rows of one side as an ordered list, the way the gateway numbers them. Stored as a vector
// of (position, entry) sorted by position: a side rarely holds more than 50 rows, and a flat
// vector beats a node-based map for both the shifts and the scans at that size.
class BookSide {
 public:
  using value_type = std::pair<std::int32_t, BookEntry>;
  using const_iterator = std::vector<value_type>::const_iterator;

  const_iterator begin() const { return rows_.begin(); }
  const_iterator end() const { return rows_.end(); }
  std::size_t size() const { return rows_.size(); }
  bool empty() const { return rows_.empty(); }

  // The entry at a position, or nullptr.
  const BookEntry* find(std::int32_t position) const;
  bool contains(std::int32_t position) const { return find(position) != nullptr; }

  // Puts the entry at the position; the rows at and after it move one position down. A row
  // that would move past the largest position falls off the end.
  void insert(std::int32_t position, BookEntry entry);
  // Replaces or creates the entry at the position; no other row moves.
  void update(std::int32_t position, BookEntry entry);
  // Removes the entry at the position if any; the rows after it move one position up.
  void erase(std::int32_t position);
  void clear() { rows_.clear(); }

  bool operator==(const BookSide&) const = default;

 private:
  std::vector<value_type>::iterator lower_bound(std::int32_t position);

  std::vector<value_type> rows_;
};

// The book of one instrument, fed row operations by the depth publisher.
struct DepthBook {
  explicit DepthBook(std::string symbol);

  std::string symbol;
  BookSide bids;
  BookSide asks;
  std::chrono::steady_clock::time_point last_update;
  std::uint64_t update_count = 0;

  void apply(DepthUpdate u);
  // Empties both sides; counts as one update.
  void apply(DepthReset);

  // Prices that are not numbers are skipped; a side holding only such prices has no best price.
  std::optional<double> best_bid() const;
  std::optional<double> best_ask() const;
};

}  // namespace ostrel::book
