#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "app_state.hpp"
#include "book/aggregated_level.hpp"
#include "book/depth_book.hpp"
#include "book/level_flow.hpp"
#include "bridge_script.hpp"
#include "config/args.hpp"
#include "depth_publisher.hpp"
#include "event_queue.hpp"
#include "ibkr/trade_update.hpp"
#include "metrics/metrics_tracker.hpp"
#include "payloads.hpp"
#include "rt/runtime.hpp"
#include "rt/task.hpp"
#include "rt/watch.hpp"

namespace {

using ostrel::book::DepthBook;
using ostrel::book::DepthOperation;
using ostrel::book::DepthSide;
using ostrel::book::DepthUpdate;

const std::array<std::string, 8> kVenues{"NSDQ", "ARCA", "BATS", "EDGX",
                                         "IEX",  "MEMX", "NYSE", "DRCTEDGE"};

// 50 price levels a side, 3 to 5 venues at each.
DepthBook full_book() {
  DepthBook book("BENCH", 250);  // room for every row: 50 levels of up to 5 venues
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

// The depth publisher's payload at depth 50: both aggregations, pulled and stacked liquidity (a
// tick apart, so the book's totals are kept once every ten calls as on the 100 ms grid), best
// prices, one metrics step.
std::string depth_json(const DepthBook& book, ostrel::metrics::MetricsTracker& tracker,
                       ostrel::book::LevelFlow& flow) {
  static ostrel::book::LevelFlow::Clock::time_point at{};
  at += std::chrono::milliseconds(100);
  ostrel::gui::DepthUpdatePayload p;
  p.bids = ostrel::book::aggregate(book.bids, 50, true);
  p.asks = ostrel::book::aggregate(book.asks, 50, false);
  flow.traded(187.25, 100);
  flow.observe(at, book.bids, book.asks, p.bids, p.asks);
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
  return ostrel::gui::to_json(p);
}

// A "trade-update" as the trade publisher sends it: the print, its side, the running volumes and
// its number on the tape.
std::string print_json(int n) {
  const std::int64_t size = 100 + n % 300;
  ostrel::gui::TradePayload p;
  p.trade =
      ostrel::ibkr::TradeUpdate{"14:30:00", 187.25 + 0.01 * (n % 7), size, "NSDQ", 1'700'000'000};
  p.side = n % 2 == 0 ? ostrel::book::PrintSide::Buy : ostrel::book::PrintSide::Sell;
  p.volumes = {size * (n / 2 + 1), size * ((n + 1) / 2), 0};
  p.seq = static_cast<std::uint64_t>(n) + 1;
  return ostrel::gui::to_json(p);
}

// One emission of the depth publisher at depth 50: its payload, the JSON text of the event and the
// batch that carries it into the page.
void BM_EmissionDepth50(benchmark::State& state) {
  const DepthBook book = full_book();
  ostrel::metrics::MetricsTracker tracker;
  ostrel::book::LevelFlow flow;
  std::size_t bytes = 0;
  std::size_t batch_bytes = 0;
  for (auto _ : state) {
    const std::string json = depth_json(book, tracker, flow);
    ostrel::gui::DeliveryBatch batch;
    batch.add("depth-update", json);
    const std::string text = std::move(batch).finish();
    bytes = json.size();
    batch_bytes = text.size();
    benchmark::DoNotOptimize(text.data());
  }
  state.counters["json_bytes"] = static_cast<double>(bytes);
  state.counters["batch_bytes"] = static_cast<double>(batch_bytes);
}
BENCHMARK(BM_EmissionDepth50)->Unit(benchmark::kMicrosecond);

// The GTK thread's share of one delivery: take what waits (a depth-50 book and N prints) and
// write the batch.
void BM_DeliveryTurn(benchmark::State& state) {
  const DepthBook book = full_book();
  ostrel::metrics::MetricsTracker tracker;
  ostrel::book::LevelFlow flow;
  const std::string depth = depth_json(book, tracker, flow);
  const int waiting = static_cast<int>(state.range(0));
  ostrel::gui::EventQueue queue;
  std::size_t batch_bytes = 0;
  // Takes a second apart: every waiting print is due.
  ostrel::gui::EventQueue::Clock::time_point at{};
  for (auto _ : state) {
    state.PauseTiming();
    queue.emit_feed(0, "depth-update", depth);
    for (int n = 0; n < waiting; ++n) queue.emit_feed(0, "trade-update", print_json(n));
    state.ResumeTiming();
    const std::string batch = queue.take(at += std::chrono::seconds(1)).batch();
    batch_bytes = batch.size();
    benchmark::DoNotOptimize(batch.data());
  }
  state.counters["batch_bytes"] = static_cast<double>(batch_bytes);
}
BENCHMARK(BM_DeliveryTurn)->Arg(0)->Arg(15)->Arg(201)->Unit(benchmark::kMicrosecond);

long resident_kib() {
  long pages = 0;
  long resident = 0;
  if (std::FILE* f = std::fopen("/proc/self/statm", "r")) {
    if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
    std::fclose(f);
  }
  return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

// A feed at 15,000 prints and 100 books a second, emitted from a thread for 5 s, delivered by a
// loop that takes one turn at a time and waits 2 ms for a page to run each batch. Figures: the
// loop's busy share, the most one turn carried, and resident memory over the run.
void BM_PrintFlood(benchmark::State& state) {
  using Clock = std::chrono::steady_clock;
  constexpr int kPrintsPerSecond = 15000;
  constexpr auto kRun = std::chrono::seconds(5);
  constexpr auto kPageRuns = std::chrono::milliseconds(2);
  const DepthBook book = full_book();
  ostrel::metrics::MetricsTracker tracker;
  ostrel::book::LevelFlow flow;
  const std::string depth = depth_json(book, tracker, flow);
  for (auto _ : state) {
    ostrel::gui::EventQueue queue;
    std::atomic<bool> done{false};
    std::thread feed([&] {
      const auto start = Clock::now();
      int sent = 0;
      for (int ms = 1; Clock::now() - start < kRun; ++ms) {
        std::this_thread::sleep_until(start + std::chrono::milliseconds(ms));
        for (; sent < kPrintsPerSecond * ms / 1000; ++sent) {
          queue.emit_feed(0, "trade-update", print_json(sent));
        }
        if (ms % 10 == 0) queue.emit_feed(0, "depth-update", depth);
      }
      done = true;
    });
    const long rss_start = resident_kib();
    long rss_most = rss_start;
    Clock::duration busy{};
    std::size_t turns = 0;
    std::size_t most_prints = 0;
    std::size_t most_bytes = 0;
    const auto start = Clock::now();
    while (!done) {
      const auto turn = Clock::now();
      const ostrel::gui::Delivery delivery = queue.take(ostrel::gui::EventQueue::Clock::now());
      const std::string batch = delivery.batch();
      busy += Clock::now() - turn;
      benchmark::DoNotOptimize(batch.data());
      ++turns;
      most_prints = std::max(most_prints, delivery.prints.size());
      most_bytes = std::max(most_bytes, batch.size());
      rss_most = std::max(rss_most, resident_kib());
      std::this_thread::sleep_for(kPageRuns);
    }
    const auto wall = Clock::now() - start;
    feed.join();
    state.counters["turns_per_s"] =
        static_cast<double>(turns) / std::chrono::duration<double>(wall).count();
    state.counters["loop_busy_pct"] = 100.0 * std::chrono::duration<double>(busy).count() /
                                      std::chrono::duration<double>(wall).count();
    state.counters["most_prints_per_turn"] = static_cast<double>(most_prints);
    state.counters["most_batch_kib"] = static_cast<double>(most_bytes) / 1024.0;
    state.counters["rss_start_kib"] = static_cast<double>(rss_start);
    state.counters["rss_most_kib"] = static_cast<double>(rss_most);
  }
}
BENCHMARK(BM_PrintFlood)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

// The window's side of the publisher: when each depth event came.
class TimingShell : public ostrel::gui::Shell {
 public:
  void emit(std::string, std::string) override {}
  void begin_feed(std::uint64_t) override {}
  void emit_feed(std::uint64_t, std::string, std::string) override {
    std::lock_guard lock(mutex_);
    at_.push_back(std::chrono::steady_clock::now());
  }
  void set_title(std::string) override {}
  void set_always_on_top(bool, Done done) override { done(std::nullopt); }
  void close_window(Done done) override { done(std::nullopt); }
  std::vector<std::chrono::steady_clock::time_point> times() {
    std::lock_guard lock(mutex_);
    return at_;
  }

 private:
  std::mutex mutex_;
  std::vector<std::chrono::steady_clock::time_point> at_;
};

// The depth publisher on the real clock, fed an update every 2 ms for 2 s: how many events a
// second reach the window (10 by design) and the shortest and longest gap between two.
void BM_PublisherPacing(benchmark::State& state) {
  using namespace std::chrono_literals;
  using Clock = std::chrono::steady_clock;
  constexpr auto kRun = 2s;
  for (auto _ : state) {
    ostrel::rt::Runtime runtime;
    TimingShell shell;
    auto app_state =
        std::make_shared<ostrel::gui::AppState>(runtime.executor(), ostrel::config::default_args());
    ostrel::gui::AppHandle app{&shell, runtime.executor()};
    auto [tx, rx] = ostrel::rt::make_channel<ostrel::ibkr::DepthEvent>(runtime.executor(), 1000);
    auto [stop_tx, stop_rx] = ostrel::rt::make_watch(runtime.executor(), false);
    auto publisher = ostrel::rt::spawn(
        runtime.executor(),
        [app, app_state, rx = std::move(rx),
         stop_rx = std::move(stop_rx)]() mutable -> asio::awaitable<void> {
          // Named: g++ 12 frees a temporary inside co_await twice.
          ostrel::gui::FeedContext feed{0, 0, "BENCH"};
          co_await ostrel::gui::run_depth_publisher(app, app_state, feed, std::move(rx),
                                                    std::move(stop_rx));
        });
    std::promise<void> fed;
    ostrel::rt::spawn(
        runtime.executor(), [&, tx = std::move(tx)]() mutable -> asio::awaitable<void> {
          asio::steady_timer timer(runtime.executor());
          const auto start = Clock::now();
          for (int i = 0; Clock::now() - start < kRun; ++i) {
            // Named, not a temporary in the co_await: g++ 12 mishandles those.
            ostrel::ibkr::DepthEvent update =
                DepthUpdate{"NSDQ",
                            100.0 + (i % 5) * 0.01,
                            100,
                            0,
                            DepthSide::Bid,
                            i == 0 ? DepthOperation::Insert : DepthOperation::Update};
            co_await tx.send(std::move(update));
            timer.expires_after(2ms);
            co_await timer.async_wait(asio::use_awaitable);
          }
          stop_tx.send(true);  // before the channel closes: the stream's end is not measured
          fed.set_value();
        });
    fed.get_future().wait();
    while (!publisher.finished()) std::this_thread::sleep_for(1ms);
    runtime.stop();  // its tasks hold the channels and the shell
    const auto at = shell.times();
    Clock::duration shortest = Clock::duration::max();
    Clock::duration longest{};
    for (std::size_t k = 1; k < at.size(); ++k) {
      shortest = std::min(shortest, at[k] - at[k - 1]);
      longest = std::max(longest, at[k] - at[k - 1]);
    }
    const auto ms = [](Clock::duration d) {
      return std::chrono::duration<double, std::milli>(d).count();
    };
    state.counters["events_per_s"] =
        static_cast<double>(at.size()) / std::chrono::duration<double>(kRun).count();
    state.counters["shortest_gap_ms"] = at.size() > 1 ? ms(shortest) : 0.0;
    state.counters["longest_gap_ms"] = ms(longest);
  }
}
BENCHMARK(BM_PublisherPacing)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
