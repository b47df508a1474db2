#include "simgw/depth_model.hpp"

#include <algorithm>
#include <array>

namespace ostrel::simgw {

using book::DepthOperation;
using book::DepthSide;

namespace {

constexpr std::array<std::string_view, 14> kVenues{"NSDQ",  "ARCA", "BATS",     "EDGX", "IEX",
                                                   "MEMX",  "NYSE", "DRCTEDGE", "BYX",  "EDGEA",
                                                   "PEARL", "AMEX", "LTSE",     "CHX"};

constexpr std::int64_t kShare = 100;  // sizes are in hundredths
constexpr std::int64_t kLot = 100 * kShare;
constexpr std::int64_t kMaxSpread = 3;  // ticks

DepthSide opposite(DepthSide side) {
  return side == DepthSide::Bid ? DepthSide::Ask : DepthSide::Bid;
}

// A price one side would call at least as good as another.
bool at_least_as_good(DepthSide side, std::int64_t a, std::int64_t b) {
  return side == DepthSide::Bid ? a >= b : a <= b;
}

// Moves a price `ticks` away from the top of its side (deeper into the book).
std::int64_t deeper(DepthSide side, std::int64_t price, std::int64_t ticks) {
  return side == DepthSide::Bid ? price - ticks : price + ticks;
}

}  // namespace

std::span<const std::string_view> DepthModel::venues() { return kVenues; }

DepthModel::DepthModel(std::uint64_t seed, std::int64_t reference_price, int num_rows,
                       bool fractional_sizes, DepthQuirks quirks)
    : rng_(seed),
      reference_price_(std::max<std::int64_t>(reference_price, 10 * kMaxSpread)),
      num_rows_(std::max(num_rows, 0)),
      fractional_sizes_(fractional_sizes),
      quirks_(quirks) {
  bids_.reserve(static_cast<std::size_t>(num_rows_) + 1);
  asks_.reserve(static_cast<std::size_t>(num_rows_) + 1);
}

std::optional<std::int64_t> DepthModel::best(DepthSide side) const {
  const auto& r = rows(side);
  if (r.empty()) return std::nullopt;
  return r.front().price;
}

std::optional<std::int64_t> DepthModel::best_bid() const { return best(DepthSide::Bid); }
std::optional<std::int64_t> DepthModel::best_ask() const { return best(DepthSide::Ask); }

std::int32_t DepthModel::insert_position(DepthSide side, std::int64_t price) const {
  const auto& r = rows(side);
  // After every row priced at least as well: a venue joining a level queues behind it.
  const auto it = std::find_if(r.begin(), r.end(), [&](const Row& row) {
    return !at_least_as_good(side, row.price, price);
  });
  return static_cast<std::int32_t>(it - r.begin());
}

bool DepthModel::removable(DepthSide side, std::size_t pos) const {
  const auto& r = rows(side);
  // The last row of the best level carries the spread; only the walk may take it out.
  const bool sole_best = pos == 0 && (r.size() == 1 || r[1].price != r[0].price);
  return pos < r.size() && !sole_best;
}

std::optional<std::uint8_t> DepthModel::free_venue(DepthSide side, std::int64_t price) {
  const auto& r = rows(side);
  const auto start = static_cast<std::size_t>(rng_.between(0, kVenues.size() - 1));
  for (std::size_t k = 0; k < kVenues.size(); ++k) {
    const auto venue = static_cast<std::uint8_t>((start + k) % kVenues.size());
    const bool taken = std::any_of(r.begin(), r.end(), [&](const Row& row) {
      return row.price == price && row.venue == venue;
    });
    if (!taken) return venue;
  }
  return std::nullopt;
}

std::int64_t DepthModel::random_size() {
  std::int64_t shares;
  const double u = rng_.uniform();
  if (u < 0.08) {
    shares = rng_.between(1, 99);  // odd lot
  } else if (u < 0.13) {
    shares = 100 * rng_.between(13, 60);
  } else {
    shares = 100 * rng_.between(1, 12);
  }
  std::int64_t size = shares * kShare;
  if (fractional_sizes_ && rng_.chance(0.03)) size += kShare / 2;
  return size;
}

DepthRow DepthModel::do_insert(DepthSide side, std::int32_t pos, Row row) {
  row.blank = false;
  auto& r = rows(side);
  r.insert(r.begin() + pos, row);
  // Without a delete first, the deepest row falls out of view here, as it does at the client.
  if (r.size() > static_cast<std::size_t>(num_rows_)) r.pop_back();
  return {side, DepthOperation::Insert, pos, kVenues[row.venue], row.price, row.size};
}

DepthRow DepthModel::do_update(DepthSide side, std::int32_t pos, Row row) {
  row.blank = false;
  rows(side)[static_cast<std::size_t>(pos)] = row;
  return {side, DepthOperation::Update, pos, kVenues[row.venue], row.price, row.size};
}

DepthRow DepthModel::do_delete(DepthSide side, std::int32_t pos) {
  auto& r = rows(side);
  const Row gone = r[static_cast<std::size_t>(pos)];
  r.erase(r.begin() + pos);
  return {side, DepthOperation::Delete, pos, kVenues[gone.venue], gone.price, gone.size};
}

DepthRow DepthModel::next() {
  if (pending_ != Pending::None) {
    if (auto op = resume()) return *op;
  }
  for (;;) {
    if (auto op = start()) return *op;
  }
}

std::optional<DepthRow> DepthModel::resume() {
  const DepthSide side = pending_side_;
  if (pending_ == Pending::Insert) {
    pending_ = Pending::None;
    return do_insert(side, insert_position(side, pending_row_.price), pending_row_);
  }
  // Consume: take out the level at pending_row_.price row by row from the top.
  auto& r = rows(side);
  const std::int64_t level = pending_row_.price;
  if (!r.empty() && r.front().price == level) return do_delete(side, 0);
  pending_ = Pending::None;
  if (r.empty() && pending_refill_) {
    // Too few rows to show the next level: quote a new one a tick away, inside the spread rule.
    const auto other = best(opposite(side));
    std::int64_t price = deeper(side, level, 1);
    if (other) {
      price = side == DepthSide::Ask ? std::min(price, *other + kMaxSpread)
                                     : std::max(price, *other - kMaxSpread);
    }
    return add(side, price);
  }
  return std::nullopt;
}

std::optional<DepthRow> DepthModel::start() {
  if (num_rows_ == 0) return std::nullopt;
  if (filling_) {
    const auto n = static_cast<std::size_t>(num_rows_);
    if ((bids_.size() >= n && asks_.size() >= n) || fill_attempts_ > 16 * num_rows_) {
      filling_ = false;
    } else {
      ++fill_attempts_;
      return fill();
    }
  }
  if ((quirks_.zero_sizes || quirks_.sparse) && rng_.chance(0.1)) {
    if (auto op = fill_placeholder()) return op;
  }
  const DepthSide side = rng_.chance(0.5) ? DepthSide::Bid : DepthSide::Ask;
  if (rows(side).empty()) return add(side, opening_price(side));
  const double u = rng_.uniform();
  if (u < 0.55) return change_size(side);
  if (u < 0.75) return add(side, random_price(side));
  if (u < 0.92) return remove(side);
  return walk(rng_.chance(0.5));
}

std::int64_t DepthModel::opening_price(DepthSide side) {
  const auto other = best(opposite(side));
  if (!other) return reference_price_;
  return deeper(side, *other, rng_.between(1, kMaxSpread));
}

std::optional<DepthRow> DepthModel::fill() {
  const auto n = static_cast<std::size_t>(num_rows_);
  DepthSide side = bids_.size() <= asks_.size() ? DepthSide::Bid : DepthSide::Ask;
  if (rows(side).size() >= n) side = opposite(side);
  const auto& r = rows(side);
  if (r.empty()) return add(side, opening_price(side));
  // Build outwards: join the deepest level or open one a tick or two further out.
  const std::int64_t worst = r.back().price;
  return add(side, rng_.chance(0.55) ? worst : deeper(side, worst, rng_.chance(0.3) ? 2 : 1));
}

std::int64_t DepthModel::random_price(DepthSide side) {
  const auto& r = rows(side);
  const double u = rng_.uniform();
  if (u < 0.45) return r[static_cast<std::size_t>(rng_.between(0, r.size() - 1))].price;
  const std::int64_t span = std::abs(r.back().price - r.front().price);
  if (u < 0.75 && span > 1) return deeper(side, r.front().price, rng_.between(1, span - 1));
  return deeper(side, r.back().price, rng_.between(1, 2));
}

std::optional<DepthRow> DepthModel::add(DepthSide side, std::int64_t price) {
  if (price <= 0) return std::nullopt;
  // Never cross or lock the book.
  if (const auto other = best(opposite(side))) {
    if (side == DepthSide::Bid ? price >= *other : price <= *other) return std::nullopt;
  }
  const auto venue = free_venue(side, price);
  if (!venue) return std::nullopt;
  const std::int32_t pos = insert_position(side, price);
  if (pos >= num_rows_) return std::nullopt;  // out of view
  const bool placeholder = quirks_.zero_sizes && rng_.chance(0.12);
  const Row row{price, placeholder ? 0 : random_size(), *venue};
  if (!quirks_.no_trim && rows(side).size() >= static_cast<std::size_t>(num_rows_)) {
    // Full side: the deepest row leaves view first, so the client never holds more than asked.
    pending_ = Pending::Insert;
    pending_side_ = side;
    pending_row_ = row;
    return do_delete(side, num_rows_ - 1);
  }
  if (quirks_.sparse && static_cast<std::size_t>(pos) == rows(side).size() && rng_.chance(0.3)) {
    if (auto op = add_past_end(side, row)) return op;
  }
  return do_insert(side, pos, row);
}

std::optional<DepthRow> DepthModel::add_past_end(DepthSide side, Row row) {
  auto& r = rows(side);
  const auto gap = static_cast<std::size_t>(rng_.between(2, 3));
  if (r.size() + gap >= static_cast<std::size_t>(num_rows_)) return std::nullopt;
  // The gap rows take the new row's price, each with a venue of its own there, so the side
  // stays in order and a gap row that later gets a size is a sound row.
  const std::size_t end = r.size();
  r.push_back(row);  // its venue is taken
  for (std::size_t k = 0; k < gap; ++k) {
    const auto venue = free_venue(side, row.price);
    if (!venue) {
      r.resize(end);
      return std::nullopt;
    }
    r.push_back(Row{row.price, 0, *venue, true});
  }
  std::rotate(r.begin() + static_cast<std::ptrdiff_t>(end),
              r.begin() + static_cast<std::ptrdiff_t>(end) + 1, r.end());
  const auto pos = static_cast<std::int32_t>(r.size()) - 1;
  const auto op = rng_.chance(0.7) ? DepthOperation::Update : DepthOperation::Insert;
  return DepthRow{side, op, pos, kVenues[row.venue], row.price, row.size};
}

std::optional<DepthRow> DepthModel::change_size(DepthSide side) {
  const auto& r = rows(side);
  const auto pos = static_cast<std::size_t>(rng_.between(0, r.size() - 1));
  Row row = r[pos];
  if (row.size == 0) {
    row.size = random_size();  // a placeholder gets its queue
    return do_update(side, static_cast<std::int32_t>(pos), row);
  }
  std::int64_t delta = kLot * rng_.between(1, 4);
  if (fractional_sizes_ && rng_.chance(0.02)) delta += kShare / 2;
  row.size += rng_.chance(0.5) ? delta : -delta;
  // Under one share a client that counts whole shares would see zero and drop the row.
  if (row.size < kShare) {
    if (quirks_.zero_sizes && rng_.chance(0.5)) {
      row.size = 0;  // the queue is empty but the venue keeps its row
      return do_update(side, static_cast<std::int32_t>(pos), row);
    }
    if (removable(side, pos)) return do_delete(side, static_cast<std::int32_t>(pos));
    row.size = kLot;
  }
  if (row.size == r[pos].size) row.size += kLot;
  return do_update(side, static_cast<std::int32_t>(pos), row);
}

std::optional<DepthRow> DepthModel::fill_placeholder() {
  for (const DepthSide side : {DepthSide::Bid, DepthSide::Ask}) {
    const auto& r = rows(side);
    const auto it = std::find_if(r.begin(), r.end(), [](const Row& row) { return row.size == 0; });
    if (it == r.end()) continue;
    Row row = *it;
    row.size = random_size();
    return do_update(side, static_cast<std::int32_t>(it - r.begin()), row);
  }
  return std::nullopt;
}

std::optional<DepthRow> DepthModel::remove(DepthSide side) {
  const auto& r = rows(side);
  if (r.size() <= static_cast<std::size_t>(std::max(1, num_rows_ / 2))) {
    return add(side, random_price(side));
  }
  auto pos = static_cast<std::size_t>(rng_.between(0, r.size() - 1));
  if (!removable(side, pos)) pos = r.size() - 1;
  if (!removable(side, pos)) return std::nullopt;
  return do_delete(side, static_cast<std::int32_t>(pos));
}

std::optional<DepthRow> DepthModel::walk(bool up) {
  // Going up, bids improve and the ask level is taken; going down, the mirror image.
  const DepthSide mine = up ? DepthSide::Bid : DepthSide::Ask;
  const DepthSide other = opposite(mine);
  const auto my_best = best(mine);
  const auto other_best = best(other);
  if (!my_best || !other_best) return std::nullopt;
  const std::int64_t spread = std::abs(*other_best - *my_best);
  if (spread >= 2 && rng_.chance(0.6)) return add(mine, deeper(mine, *my_best, -1));

  const auto& r = rows(other);
  const auto next_level =
      std::find_if(r.begin(), r.end(), [&](const Row& row) { return row.price != *other_best; });
  if (next_level != r.end()) {
    if (std::abs(next_level->price - *my_best) <= kMaxSpread) return consume(other, false);
    // The next level is too far away to become the best: open one in the gap first.
    return add(other, deeper(other, *other_best, 1));
  }
  // No further level in view. A one- or two-row book takes the level out and quotes anew.
  if (num_rows_ <= 2) return consume(other, true);
  if (spread >= 2) return add(mine, deeper(mine, *my_best, -1));
  return add(other, deeper(other, *other_best, 1));
}

std::optional<DepthRow> DepthModel::consume(DepthSide side, bool refill) {
  pending_ = Pending::Consume;
  pending_side_ = side;
  pending_row_ = Row{*best(side), 0, 0};
  pending_refill_ = refill;
  return resume();
}

std::vector<DepthRow> DepthModel::snapshot() const {
  std::vector<DepthRow> out;
  out.reserve(bids_.size() + asks_.size());
  if (quirks_.sparse) {
    for (const DepthSide side : {DepthSide::Bid, DepthSide::Ask}) {
      const auto& r = rows(side);
      for (auto pos = static_cast<std::int32_t>(r.size()) - 1; pos >= 0; --pos) {
        const Row& row = r[static_cast<std::size_t>(pos)];
        if (row.blank) {
          out.push_back({side, DepthOperation::Update, pos, {}, 0, 0});
        } else {
          out.push_back({side, DepthOperation::Update, pos, kVenues[row.venue], row.price, row.size});
        }
      }
    }
    return out;
  }
  for (const DepthSide side : {DepthSide::Bid, DepthSide::Ask}) {
    std::int32_t pos = 0;
    for (const Row& row : rows(side)) {
      out.push_back({side, DepthOperation::Insert, pos++, kVenues[row.venue], row.price, row.size});
    }
  }
  return out;
}

std::vector<DepthRow> DepthModel::take_best(DepthSide side) {
  std::vector<DepthRow> gone;
  const auto level = best(side);
  if (filling_ || !level) return gone;
  // A consume under way goes on from whatever is left at the top (or stops there).
  while (!rows(side).empty() && rows(side).front().price == *level) {
    gone.push_back(do_delete(side, 0));
  }
  return gone;
}

DepthRow DepthModel::mark(std::int64_t price) {
  if (asks_.empty()) {
    return do_insert(DepthSide::Ask, 0, Row{price, kLot, 0});
  }
  Row row = asks_.back();
  row.price = price;
  return do_update(DepthSide::Ask, static_cast<std::int32_t>(asks_.size() - 1), row);
}

}  // namespace ostrel::simgw
