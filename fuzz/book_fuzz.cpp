// libFuzzer target for what lies past the codec: decoded depth rows mapped to updates, applied to
// the book and aggregated, as a broken or hostile gateway could send them.
//
// Input: the first byte picks the rows asked for (0 to 63); the rest is a stream of rows, each
// with its message kind, position, operation and side codes, price, size and market maker, now
// and then a reset. Positions run from negative to huge, codes beyond the known ones, prices and
// sizes through 0, NaN and both infinities.

#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "book/aggregated_level.hpp"
#include "book/depth_book.hpp"
#include "ibkr/depth_mapping.hpp"

namespace {

namespace book = ostrel::book;
namespace wire = ostrel::ibkr::wire;

void check(bool ok) {
  if (!ok) __builtin_trap();
}

constexpr std::int32_t kIntMax = std::numeric_limits<std::int32_t>::max();
constexpr std::int32_t kIntMin = std::numeric_limits<std::int32_t>::min();

std::int32_t pick_position(FuzzedDataProvider& in, std::size_t rows, std::int32_t max_rows) {
  switch (in.ConsumeIntegralInRange(0, 7)) {
    case 0:
      return in.ConsumeIntegralInRange<std::int32_t>(-3, -1);
    case 1:
      return in.PickValueInArray({kIntMax, kIntMin, max_rows, max_rows - 1, max_rows + 1});
    case 2:
      return in.ConsumeIntegral<std::int32_t>();
    case 3:
      // Past the end, within or beyond the rows asked for.
      return in.ConsumeIntegralInRange<std::int32_t>(static_cast<std::int32_t>(rows),
                                                     std::max(max_rows, 1) + 3);
    default:
      return in.ConsumeIntegralInRange<std::int32_t>(0, static_cast<std::int32_t>(rows) + 2);
  }
}

int pick_code(FuzzedDataProvider& in, int known) {
  if (in.ConsumeIntegralInRange(0, 15) == 0) return in.ConsumeIntegral<int>();
  return in.ConsumeIntegralInRange(0, known - 1);
}

double pick_price(FuzzedDataProvider& in) {
  constexpr double kInf = std::numeric_limits<double>::infinity();
  switch (in.ConsumeIntegralInRange(0, 15)) {
    case 0:
      return in.PickValueInArray({std::nan(""), kInf, -kInf, 0.0, -0.0, 1e300, -1e300});
    case 1:
      return in.ConsumeFloatingPoint<double>();
    default:
      // A narrow grid, with sub-tick offsets that share or split a level's key.
      return 100.0 + 0.01 * in.ConsumeIntegralInRange(0, 20) +
             0.00004 * in.ConsumeIntegralInRange(0, 2);
  }
}

double pick_size(FuzzedDataProvider& in) {
  constexpr double kInf = std::numeric_limits<double>::infinity();
  switch (in.ConsumeIntegralInRange(0, 15)) {
    case 0:
      return in.PickValueInArray({std::nan(""), kInf, -kInf, 1e30, -1e30, 0.5, -0.5});
    case 1:
      return in.ConsumeFloatingPoint<double>();
    case 2:
    case 3:
      return 0.0;
    default:
      return in.ConsumeIntegralInRange(-5, 500);
  }
}

// The gateway's list, written plainly: what the book must hold after each update.
struct ListModel {
  std::size_t max_rows;
  std::vector<book::BookEntry> sides[2];

  bool apply(const book::DepthUpdate& u) {
    auto& list = sides[u.side == book::DepthSide::Bid ? 0 : 1];
    if (u.position < 0) return false;
    const auto at = static_cast<std::size_t>(u.position);
    switch (u.operation) {
      case book::DepthOperation::Insert:
      case book::DepthOperation::Update:
        // Past the end either one makes the row, empty rows filling the gap. A negative size is
        // no quote.
        if (at >= max_rows || u.size < 0) return false;
        if (at >= list.size()) {
          list.resize(at + 1);
          list[at] = {u.market_maker, u.price, u.size};
        } else if (u.operation == book::DepthOperation::Insert) {
          list.insert(list.begin() + u.position, {u.market_maker, u.price, u.size});
          if (list.size() > max_rows) list.pop_back();
        } else {
          list[at] = {u.market_maker, u.price, u.size};
        }
        return true;
      case book::DepthOperation::Delete:
        if (at >= list.size()) return false;
        list.erase(list.begin() + u.position);
        return true;
    }
    return false;
  }
};

void check_side(const book::BookSide& side, const std::vector<book::BookEntry>& model,
                std::int32_t max_rows, std::optional<double> best, bool descending,
                std::uint64_t depth) {
  check(side.size() <= static_cast<std::size_t>(max_rows));
  check(side.size() == model.size());
  std::int32_t expect = 0;
  std::size_t shown = 0;
  bool small_sizes = true;
  for (const auto& [position, entry] : side) {
    check(position == expect);
    check(entry == model[static_cast<std::size_t>(expect)]);
    check(std::isfinite(entry.price));
    check(entry.size >= 0);
    ++expect;
    if (entry.size != 0) ++shown;
    if (entry.size > (std::int64_t{1} << 56) || entry.size < -(std::int64_t{1} << 56)) {
      small_sizes = false;
    }
  }

  const auto levels = book::aggregate(side, depth, descending);
  check(levels.size() <= depth);
  std::size_t listed = 0;
  for (std::size_t i = 0; i < levels.size(); ++i) {
    const book::AggregatedLevel& level = levels[i];
    if (i > 0)
      check(descending ? level.price < levels[i - 1].price : level.price > levels[i - 1].price);
    check(!level.exchanges.empty());
    __int128 sum = 0;
    for (std::size_t e = 0; e < level.exchanges.size(); ++e) {
      check(level.exchanges[e].second != 0);
      if (e > 0) check(level.exchanges[e].second <= level.exchanges[e - 1].second);
      sum += level.exchanges[e].second;
    }
    // With sizes this small no partial sum leaves the int64 range, so nothing saturates.
    if (small_sizes) check(level.total_size == sum);
    listed += level.exchanges.size();
  }
  if (depth == 0) return;
  check(levels.empty() == !best.has_value());
  // The level's price is its lowest-position row's, which may sit below the best price by less
  // than the 0.0001 the level is keyed at.
  if (best) check(book::price_key(levels.front().price) == book::price_key(*best));
  if (depth >= shown) check(listed == shown);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  const auto max_rows = in.ConsumeIntegralInRange<std::int32_t>(0, 63);
  book::DepthBook depth_book("FUZZ", max_rows);
  ListModel model{static_cast<std::size_t>(max_rows), {}};
  static const std::array<std::string, 5> kMakers{"NSDQ", "ARCA", "", "BATS",
                                                  "a market maker name too long for SSO"};

  while (in.remaining_bytes() > 0) {
    if (in.ConsumeIntegralInRange(0, 31) == 0) {
      depth_book.apply(book::DepthReset{});
      model.sides[0].clear();
      model.sides[1].clear();
      continue;
    }
    const bool level2 = in.ConsumeBool();
    const std::string maker =
        in.ConsumeBool() ? in.PickValueInArray(kMakers) : in.ConsumeRandomLengthString(8);
    const int side_code = pick_code(in, 2);
    const std::size_t rows = model.sides[side_code == 1 ? 0 : 1].size();
    const std::int32_t position = pick_position(in, rows, max_rows);
    const int operation = pick_code(in, 3);
    const double price = pick_price(in);
    const double row_size = pick_size(in);

    const auto mapped = level2 ? ostrel::ibkr::to_depth_update(wire::MktDepthL2{.position = position,
                                                                        .market_maker = maker,
                                                                        .operation = operation,
                                                                        .side = side_code,
                                                                        .price = price,
                                                                        .size = row_size})
                               : ostrel::ibkr::to_depth_update(wire::MktDepth{.position = position,
                                                                      .operation = operation,
                                                                      .side = side_code,
                                                                      .price = price,
                                                                      .size = row_size});
    const bool known_codes = operation >= 0 && operation <= 2 && (side_code == 0 || side_code == 1);
    const bool takes_values = operation != 2;
    const bool finite = std::isfinite(price) && std::isfinite(row_size) && !(row_size < 0);
    check(mapped.has_value() == (known_codes && (!takes_values || finite)));
    if (!mapped) {
      check(!mapped.error().reason.empty());
      continue;
    }
    check(mapped->market_maker == (level2 ? maker : std::string()));

    const auto before = depth_book.update_count;
    const bool taken = model.apply(*mapped);
    const auto refused = depth_book.apply(*mapped);
    check(refused.has_value() != taken);
    check(depth_book.update_count == before + (taken ? 1 : 0));
    if (refused) check(!refused->empty());

    const auto depth = in.ConsumeIntegralInRange<std::uint64_t>(0, 70);
    check_side(depth_book.bids, model.sides[0], max_rows, depth_book.best_bid(), true, depth);
    check_side(depth_book.asks, model.sides[1], max_rows, depth_book.best_ask(), false, depth);
  }
  return 0;
}
