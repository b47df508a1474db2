/*
 * Times the order book's main operations on synthetic data: applying depth updates, aggregating
 * rows into price levels and stepping the metrics. Each benchmark fills a book through
 * DepthBook::apply before its timed loop, with price_at turning a level into a price. The apply
 * benchmark changes its book as it runs, so it needs a stream that restores the row count; the
 * other two read a book that stays as built. The generators have fixed seeds, so a given binary
 * replays the same data on every run.
 */
#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "book/aggregated_level.hpp"
#include "book/depth_book.hpp"
#include "metrics/metrics_tracker.hpp"

namespace {

using ostrel::book::aggregate;
using ostrel::book::DepthBook;
using ostrel::book::DepthOperation;
using ostrel::book::DepthSide;
using ostrel::book::DepthUpdate;

// BM_Emission takes up to five consecutive names per level, wrapping at the end; with six in the
// list, no venue appears twice at one price.
const std::array<std::string, 6> kVenues{"NSDQ", "ARCA", "BATS", "EDGX", "IEX", "MEMX"};

// Level 0 is the best price and each further level lies a cent away from the spread: level 3 is
// 99.97 for a bid and 100.04 for an ask.
double price_at(DepthSide side, std::int64_t level) {
  return side == DepthSide::Bid ? 100.00 - 0.01 * static_cast<double>(level)
                                : 100.01 + 0.01 * static_cast<double>(level);
}

// Both sides filled with `rows` rows, then a stream of 80% updates, 10% inserts and 10% deletes
// that keeps each side within two rows of `rows` and brings it back to exactly `rows` at the end,
// so the stream can be replayed in a loop.
struct Workload {
  DepthBook book;
  std::vector<DepthUpdate> stream;
};

Workload mixed_workload(int rows, std::size_t length) {
  std::mt19937 rng(7);
  // The two spare rows are the most by which the stream can outgrow `rows`.
  Workload w{DepthBook("BENCH", rows + 2), {}};
  auto make = [&](DepthSide side, DepthOperation op, int position) {
    // A braced list is evaluated left to right, which fixes the order of the rng draws; a
    // parenthesised argument list would not promise that. The price varies by up to two levels: a
    // bid at position 4 gets 99.96, 99.95 or 99.94.
    return DepthUpdate{kVenues[rng() % kVenues.size()],
                       price_at(side, position + rng() % 3),
                       100 + static_cast<std::int64_t>(rng() % 5000),
                       position,
                       side,
                       op};
  };
  // Rows a side will hold at this point of the stream, tracked here because the stream is not
  // applied while it is generated. Indexed by the side's numeric value, which has to be 0 or 1.
  std::array<int, 2> count{rows, rows};
  for (DepthSide side : {DepthSide::Bid, DepthSide::Ask}) {
    for (int p = 0; p < rows; ++p) w.book.apply(make(side, DepthOperation::Insert, p));
  }
  while (w.stream.size() < length) {
    const DepthSide side = rng() % 2 ? DepthSide::Bid : DepthSide::Ask;
    int& n = count[static_cast<std::size_t>(side)];
    const unsigned kind = rng() % 10;
    // Kinds 0 to 7 update. Kind 8 inserts and kind 9 deletes until the side reaches its bound,
    // where each does the opposite. With rows = 10, kind 8 deletes at n = 12 and kind 9 inserts at
    // n = 8.
    const bool insert = (kind == 8 && n < rows + 2) || (kind == 9 && n <= rows - 2);
    const bool remove = (kind == 9 && n > rows - 2) || (kind == 8 && n >= rows + 2);
    if (insert) {
      // Position n is allowed here, as it appends; deletes and updates draw from % n because they
      // need an existing row.
      w.stream.push_back(make(side, DepthOperation::Insert, static_cast<int>(rng() % (n + 1))));
      ++n;
    } else if (remove) {
      w.stream.push_back(make(side, DepthOperation::Delete, static_cast<int>(rng() % n)));
      --n;
    } else {
      w.stream.push_back(make(side, DepthOperation::Update, static_cast<int>(rng() % n)));
    }
  }
  for (DepthSide side : {DepthSide::Bid, DepthSide::Ask}) {
    // Works at the tail only: from n = 12 with rows = 10 it deletes positions 11 and 10. At most
    // two steps a side, so the stream may end up to four longer than `length`.
    for (int& n = count[static_cast<std::size_t>(side)]; n != rows;) {
      if (n < rows) {
        w.stream.push_back(make(side, DepthOperation::Insert, n++));
      } else {
        w.stream.push_back(make(side, DepthOperation::Delete, --n));
      }
    }
  }
  return w;
}

void BM_ApplyMixed(benchmark::State& state) {
  Workload w = mixed_workload(static_cast<int>(state.range(0)), 4096);
  std::size_t i = 0;
  for (auto _ : state) {
    // A true result means the update was refused. SkipWithError does not leave the loop by itself,
    // hence the break.
    if (w.book.apply(w.stream[i])) {
      state.SkipWithError("the stream left the gateway's rules");
      break;
    }
    if (++i == w.stream.size()) i = 0;
  }
  benchmark::DoNotOptimize(w.book.update_count);
  // The loop can stop anywhere in the stream, so this may differ from the argument by up to two.
  state.counters["rows_per_side"] = static_cast<double>(w.book.bids.size());
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ApplyMixed)->Arg(10)->Arg(50);

// The book holds max(10, depth) price levels per side, each quoted by 3 to 5 venues; one
// emission aggregates both sides at `depth`, reads the best prices and steps the metrics.
void BM_Emission(benchmark::State& state) {
  const auto depth = static_cast<std::uint64_t>(state.range(0));
  const auto levels = std::max<std::int64_t>(10, state.range(0));
  std::mt19937 rng(11);
  // Five rows a level is the most the fill below can produce: depth 7 gives 10 levels and room for
  // 50 rows.
  DepthBook book("BENCH", static_cast<std::int32_t>(levels) * 5);
  for (DepthSide side : {DepthSide::Bid, DepthSide::Ask}) {
    int position = 0;
    for (std::int64_t level = 0; level < levels; ++level) {
      const unsigned venues = 3 + rng() % 3;
      for (unsigned v = 0; v < venues; ++v) {
        book.apply({kVenues[(level + v) % kVenues.size()], price_at(side, level),
                    100 + static_cast<std::int64_t>(rng() % 5000), position++, side,
                    DepthOperation::Insert});
      }
    }
  }
  ostrel::metrics::MetricsTracker tracker;
  for (auto _ : state) {
    auto bids = aggregate(book.bids, depth, true);
    auto asks = aggregate(book.asks, depth, false);
    const auto best_bid = book.best_bid();
    const auto best_ask = book.best_ask();
    const auto figures = tracker.update(bids, asks, best_bid);
    benchmark::DoNotOptimize(best_ask);
    benchmark::DoNotOptimize(figures);
  }
  state.counters["rows_per_side"] = static_cast<double>(book.bids.size());
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Emission)->Arg(7)->Arg(50);

// One side of `rows` rows at as many distinct prices, in no price order: every row starts a level
// of its own, the worst case for finding a row's level.
void BM_AggregateScattered(benchmark::State& state) {
  const auto rows = static_cast<int>(state.range(0));
  std::mt19937 rng(13);
  std::vector<int> levels(static_cast<std::size_t>(rows));
  for (int i = 0; i < rows; ++i) levels[static_cast<std::size_t>(i)] = i;
  // The standard leaves open how shuffle uses the generator, so another standard library may give
  // another order from the same seed.
  std::shuffle(levels.begin(), levels.end(), rng);
  DepthBook book("BENCH", rows);
  for (int p = 0; p < rows; ++p) {
    book.apply({kVenues[rng() % kVenues.size()], price_at(DepthSide::Bid, levels[p]),
                100 + static_cast<std::int64_t>(rng() % 5000), p, DepthSide::Bid,
                DepthOperation::Insert});
  }
  for (auto _ : state) {
    // The depth stays at 50: with 50 rows every level fits, with 250 there are five times as many
    // levels as asked for.
    auto bids = aggregate(book.bids, 50, true);
    benchmark::DoNotOptimize(bids.data());
  }
  state.counters["rows_per_side"] = static_cast<double>(book.bids.size());
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_AggregateScattered)->Arg(50)->Arg(250);

}  // namespace

BENCHMARK_MAIN();
