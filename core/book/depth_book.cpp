#include "book/depth_book.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace ostrel::book {

namespace {

template <typename Better>
std::optional<double> best_price(const BookSide& side, Better better) {
  std::optional<double> best;
  for (const auto& [position, entry] : side) {
    if (std::isnan(entry.price)) continue;
    if (!best || better(entry.price, *best)) best = entry.price;
  }
  return best;
}

}  // namespace

std::vector<BookSide::value_type>::iterator BookSide::lower_bound(std::int32_t position) {
  return std::lower_bound(rows_.begin(), rows_.end(), position,
                          [](const value_type& row, std::int32_t p) { return row.first < p; });
}

const BookEntry* BookSide::find(std::int32_t position) const {
  auto it = std::lower_bound(rows_.begin(), rows_.end(), position,
                             [](const value_type& row, std::int32_t p) { return row.first < p; });
  return it != rows_.end() && it->first == position ? &it->second : nullptr;
}

void BookSide::insert(std::int32_t position, BookEntry entry) {
  auto it = lower_bound(position);
  if (it != rows_.end() && rows_.back().first == std::numeric_limits<std::int32_t>::max()) {
    rows_.pop_back();
    it = lower_bound(position);
  }
  for (auto shifted = it; shifted != rows_.end(); ++shifted) ++shifted->first;
  rows_.emplace(it, position, std::move(entry));
}

void BookSide::update(std::int32_t position, BookEntry entry) {
  auto it = lower_bound(position);
  if (it != rows_.end() && it->first == position) {
    it->second = std::move(entry);
  } else {
    rows_.emplace(it, position, std::move(entry));
  }
}

void BookSide::erase(std::int32_t position) {
  auto it = lower_bound(position);
  if (it != rows_.end() && it->first == position) it = rows_.erase(it);
  for (; it != rows_.end(); ++it) --it->first;
}

DepthBook::DepthBook(std::string symbol)
    : symbol(std::move(symbol)), last_update(std::chrono::steady_clock::now()) {}

void DepthBook::apply(DepthUpdate u) {
  BookSide& side = u.side == DepthSide::Bid ? bids : asks;
  if (u.operation == DepthOperation::Delete || u.size == 0) {
    side.erase(u.position);
  } else {
    BookEntry entry{std::move(u.market_maker), u.price, u.size};
    if (u.operation == DepthOperation::Insert) {
      side.insert(u.position, std::move(entry));
    } else {
      side.update(u.position, std::move(entry));
    }
  }
  last_update = std::chrono::steady_clock::now();
  ++update_count;
}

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
