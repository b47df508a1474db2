/*
 * Keeps both sides of a book in step with a feed that addresses rows by position. DepthBook::apply
 * checks an update completely before it touches a side, then turns it into list operations on
 * BookSide, which keep every stored position equal to the row's index. The best prices are found
 * by scanning the rows on demand, so there is no cached value to keep current.
 */
#include "book/depth_book.hpp"

#include <algorithm>
#include <cmath>
#include <string_view>

namespace ostrel::book {

namespace {

// Scans every row because list order need not be price order. The comparison callers pass is
// strict, so equal prices keep the first one found.
template <typename Better>
std::optional<double> best_price(const BookSide& side, Better better) {
  std::optional<double> best;
  for (const auto& [position, entry] : side) {
    if (entry.size == 0 || std::isnan(entry.price)) continue;
    if (!best || better(entry.price, *best)) best = entry.price;
  }
  return best;
}

// The final return serves values outside the enumeration, which apply refuses before it asks for a
// name.
std::string_view operation_name(DepthOperation operation) {
  switch (operation) {
    case DepthOperation::Insert:
      return "insert";
    case DepthOperation::Update:
      return "update";
    case DepthOperation::Delete:
      return "delete";
  }
  return "operation";
}

// Any value other than Bid reads as ask, so the side must be checked first.
std::string_view side_name(DepthSide side) { return side == DepthSide::Bid ? "bid" : "ask"; }

// Joins the parts of a refusal; only taken when an update is refused.
template <typename... Parts>
std::string join(const Parts&... parts) {
  std::string out;
  (out.append(parts), ...);
  return out;
}

}  // namespace

// The pointer leads into the vector: adding or removing rows can invalidate it.
const BookEntry* BookSide::find(std::int32_t position) const {
  if (position < 0 || static_cast<std::size_t>(position) >= rows_.size()) return nullptr;
  return &rows_[static_cast<std::size_t>(position)].second;
}

// A position equal to size() is allowed and appends.
bool BookSide::insert(std::int32_t position, BookEntry entry) {
  if (position < 0 || static_cast<std::size_t>(position) > rows_.size()) return false;
  auto it = rows_.emplace(rows_.begin() + position, position, std::move(entry));
  // Steps past the new row, then renumbers the rest: inserting at 1 into 0, 1, 2 gives 0, 1, 1, 2
  // and then 0, 1, 2, 3.
  for (++it; it != rows_.end(); ++it) ++it->first;
  return true;
}

bool BookSide::update(std::int32_t position, BookEntry entry) {
  if (position < 0 || static_cast<std::size_t>(position) >= rows_.size()) return false;
  rows_[static_cast<std::size_t>(position)].second = std::move(entry);
  return true;
}

bool BookSide::erase(std::int32_t position) {
  if (position < 0 || static_cast<std::size_t>(position) >= rows_.size()) return false;
  // erase returns the row that moved into the gap, so renumbering starts there: 0, 2, 3 becomes 0,
  // 1, 2.
  for (auto it = rows_.erase(rows_.begin() + position); it != rows_.end(); ++it) --it->first;
  return true;
}

void BookSide::pad_to(std::size_t rows) {
  while (rows_.size() < rows) rows_.emplace_back(static_cast<std::int32_t>(rows_.size()), BookEntry{});
}

void BookSide::push_back(BookEntry entry) {
  rows_.emplace_back(static_cast<std::int32_t>(rows_.size()), std::move(entry));
}

void BookSide::truncate(std::size_t rows) {
  // Without the guard resize could also grow the list, adding rows that all carry position 0.
  if (rows < rows_.size()) rows_.resize(rows);
}

DepthBook::DepthBook(std::string symbol) : DepthBook(std::move(symbol), kDefaultMaxRows) {}

DepthBook::DepthBook(std::string symbol, std::int32_t max_rows)
    : symbol(std::move(symbol)),
      last_update(std::chrono::steady_clock::now()),
      max_rows_(std::max<std::int32_t>(max_rows, 0)) {}

// Taken by value so that the market maker's text can be moved into the row.
std::optional<std::string> DepthBook::apply(DepthUpdate u) {
  // The enumerations can hold any value of their underlying type when cast from raw codes.
  if (u.side != DepthSide::Bid && u.side != DepthSide::Ask) {
    return join("unknown side ", std::to_string(static_cast<int>(u.side)), " at position ",
                std::to_string(u.position));
  }
  if (u.operation != DepthOperation::Insert && u.operation != DepthOperation::Update &&
      u.operation != DepthOperation::Delete) {
    return join("unknown operation ", std::to_string(static_cast<int>(u.operation)),
                " at position ", std::to_string(u.position));
  }
  // Everything but Bid selects the asks, which is right only after the side check above.
  BookSide& side = u.side == DepthSide::Bid ? bids : asks;
  // The texts are built only for a refusal: an applied update allocates nothing.
  auto refuse = [&](std::string_view what, std::string_view count, std::string_view whose) {
    // A delete at 5 on a bid side of three rows reads "delete at position 5 beyond the 3 rows of
    // the bid side".
    return join(operation_name(u.operation), " at position ", std::to_string(u.position), what,
                count, whose, side_name(u.side), " side");
  };
  if (u.position < 0) return refuse(" (negative) on the", "", " ");
  // Deletes are exempt here and in the size check, since their price and size are never used.
  if (u.operation != DepthOperation::Delete && !std::isfinite(u.price)) {
    return refuse(" with the price ", std::to_string(u.price), " on the ");
  }
  if (u.operation != DepthOperation::Delete && u.size < 0) {
    return refuse(" with the negative size ", std::to_string(u.size), " on the ");
  }
  const std::size_t rows = side.size();
  const auto position = static_cast<std::size_t>(u.position);
  if (u.operation == DepthOperation::Delete) {
    if (position >= rows) return refuse(" beyond the ", std::to_string(rows), " rows of the ");
    side.erase(u.position);
  } else {
    // The limit is the row count asked for, not the rows held, which also bounds how far padding
    // can go.
    if (u.position >= max_rows_) {
      return refuse(" beyond the ", std::to_string(max_rows_), " rows asked for on the ");
    }
    // The text is moved out only once no refusal can follow.
    BookEntry entry{std::move(u.market_maker), u.price, u.size};
    if (position >= rows) {
      // Past the end: both operations make the row at `position`, the gap held by placeholders.
      if (position > rows || u.operation == DepthOperation::Update) ++past_end;
      // Padding first makes push_back land exactly at the position: an update at 4 with two rows
      // held adds placeholders 2 and 3, then row 4, and adds one to past_end.
      side.pad_to(position);
      side.push_back(std::move(entry));
    } else if (u.operation == DepthOperation::Insert) {
      side.insert(u.position, std::move(entry));
      // A full side briefly holds one row too many; the last one is dropped.
      side.truncate(static_cast<std::size_t>(max_rows_));
    } else {
      side.update(u.position, std::move(entry));
    }
  }
  // Reached only by applied updates, as refusals have returned already.
  last_update = std::chrono::steady_clock::now();
  ++update_count;
  return std::nullopt;
}

// past_end and the row limit carry over a reset.
void DepthBook::apply(DepthReset) {
  bids.clear();
  asks.clear();
  last_update = std::chrono::steady_clock::now();
  ++update_count;
}

std::optional<double> DepthBook::best_bid() const {
  return best_price(bids, [](double a, double b) { return a > b; });
}

std::optional<double> DepthBook::best_ask() const {
  return best_price(asks, [](double a, double b) { return a < b; });
}

}  // namespace ostrel::book
