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

// The rows of one side as the gateway's list: positions run from 0 to size() - 1 without gaps.
// Iterates as (position, entry) pairs in position order. A side rarely holds more than 50 rows,
// so a flat vector beats any node-based structure for both the shifts and the scans.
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

  // The list operations. Each returns false, and changes nothing, for a position outside its
  // range. Insert takes 0 <= position <= size(); the rows at and after it move one down.
  bool insert(std::int32_t position, BookEntry entry);
  // Appends size-0 placeholders until the list holds `rows` rows.
  void pad_to(std::size_t rows);
  // 0 <= position < size(); no other row moves.
  bool update(std::int32_t position, BookEntry entry);
  // 0 <= position < size(); the rows after it move one up.
  bool erase(std::int32_t position);
  // A new last row.
  void push_back(BookEntry entry);
  // Drops the rows from position `rows` on.
  void truncate(std::size_t rows);
  void clear() { rows_.clear(); }

  bool operator==(const BookSide&) const = default;

 private:
  std::vector<value_type> rows_;
};

// The book of one instrument, fed row operations by the depth publisher.
//
// Each side holds at most max_rows() rows, the number the subscription asked for: a row that an
// insert pushes past it falls off. A row of size 0 stays in the list as a placeholder, so the
// positions the gateway sends later still name the same rows, but it is never shown: the best
// prices and the aggregation pass over it.
//
// Gateways address rows past the end of a side (an update at 22 while one row is held, updates
// after a reset for rows never re-inserted). Such a row is kept at its position, within the rows
// asked for, and the gap before it is held by size-0 placeholders, so that later positions still
// match the gateway's.
struct DepthBook {
  // For callers that do not know the subscription's row count: the deepest display depth.
  static constexpr std::int32_t kDefaultMaxRows = 50;

  explicit DepthBook(std::string symbol);
  // A negative `max_rows` counts as 0.
  DepthBook(std::string symbol, std::int32_t max_rows);

  std::string symbol;
  BookSide bids;
  BookSide asks;
  std::chrono::steady_clock::time_point last_update;
  std::uint64_t update_count = 0;
  // Rows the gateway addressed that the side did not hold: updates at or past its end, inserts
  // past it.
  std::uint64_t past_end = 0;

  std::int32_t max_rows() const { return max_rows_; }

  // Applies the update and returns nullopt, without allocating. An update the list cannot take
  // leaves the book as it was (counter and time included) and returns why, naming the row:
  // an insert or an update needs 0 <= position < max_rows() (past the end of its side, the gap
  // is padded), a delete 0 <= position < rows; an unknown operation or side, or an insert or
  // update whose price is not finite, is refused too.
  std::optional<std::string> apply(DepthUpdate u);
  // Empties both sides; counts as one update.
  void apply(DepthReset);

  // The best price among the shown rows (size not 0, price a number); none when there is none.
  std::optional<double> best_bid() const;
  std::optional<double> best_ask() const;

 private:
  std::int32_t max_rows_;
};

}  // namespace ostrel::book
