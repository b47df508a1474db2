#include <benchmark/benchmark.h>

#include <array>
#include <string>

#include "book/aggregated_level.hpp"
#include "book/depth_book.hpp"
#include "metrics/metrics_tracker.hpp"
#include "payloads.hpp"

namespace {

using ostrel::book::DepthBook;
using ostrel::book::DepthOperation;
using ostrel::book::DepthSide;
using ostrel::book::DepthUpdate;

const std::array<std::string, 8> kVenues{"NSDQ", "ARCA", "BATS", "EDGX", "IEX", "MEMX", "NYSE", "DRCTEDGE"};

// 50 price levels a side, 3 to 5 venues at each.
DepthBook full_book() {
  DepthBook book("BENCH");
  for (DepthSide side : {DepthSide::Bid, DepthSide::Ask}) {
    std::int32_t position = 0;
    for (int level = 0; level < 50; ++level) {
      const double price = side == DepthSide::Bid ? 187.25 - 0.01 * level : 187.27 + 0.01 * level;
      for (int v = 0; v < 3 + level % 3; ++v) {
        book.apply(DepthUpdate{kVenues[(level + v) % kVenues.size()], price, 100 + 37 * v + level,
                               position++, side, DepthOperation::Insert});
      }
    }
  }
  return book;
}

// One emission of the depth publisher at depth 50: both aggregations, best prices, one metrics
// step and the JSON text of the event.
void BM_EmissionDepth50(benchmark::State& state) {
  const DepthBook book = full_book();
  ostrel::metrics::MetricsTracker tracker;
  std::size_t bytes = 0;
  for (auto _ : state) {
    ostrel::gui::DepthUpdatePayload p;
    p.bids = ostrel::book::aggregate(book.bids, 50, true);
    p.asks = ostrel::book::aggregate(book.asks, 50, false);
    p.best_bid = book.best_bid();
    p.best_ask = book.best_ask();
    if (p.best_bid && p.best_ask) p.spread = *p.best_ask - *p.best_bid;
    p.update_count = book.update_count;
    const auto f = tracker.update(p.bids, p.asks, p.best_bid);
    p.pressure = f.pressure;
    p.pressure_z = f.pressure_z;
    p.cumulative_delta = f.cumulative_delta;
    p.upticks = f.upticks;
    p.downticks = f.downticks;
    const std::string json = ostrel::gui::to_json(p);
    bytes = json.size();
    benchmark::DoNotOptimize(json.data());
  }
  state.counters["json_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_EmissionDepth50)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
