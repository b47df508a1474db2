// Depth messages through the broker link over loopback: socket reads, framing, decoding,
// routing, the subscription buffer and, for the second benchmark, the depth task and its channel.

#include <benchmark/benchmark.h>
#include <spdlog/sinks/null_sink.h>

#include <array>
#include <asio/awaitable.hpp>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "ibkr/client.hpp"
#include "ibkr/depth.hpp"
#include "ibkr/wire/contract.hpp"
#include "logging/logging.hpp"
#include "rt/runtime.hpp"
#include "testing/async_run.hpp"
#include "testing/script_peer.hpp"

namespace {

using namespace ostrel;
using testing::ScriptPeer;

// OSTREL_BENCH_MESSAGES overrides the count for a quick run.
const int kMessages = [] {
  // Read once, before main. The same count sizes the burst and ends the drain loops, so the two
  // agree.
  const char* count = std::getenv("OSTREL_BENCH_MESSAGES");
  return count != nullptr ? std::atoi(count) : 1'000'000;
}();

// Realistic variety: several venues, both sides, all three operations, fractional sizes.
std::string depth_burst(const std::string& id, int count) {
  const std::array<const char*, 6> venues{"NYSE", "ARCA", "BATS", "NSDQ", "IEX", "EDGX"};
  std::string out;
  // A rough size per frame, to avoid regrowing the string; the contents do not depend on it.
  out.reserve(static_cast<std::size_t>(count) * 48);
  for (int i = 0; i < count; ++i) {
    // The fields cycle independently: i = 8 gives position 8, BATS, operation 2, side 0, price
    // 18706.25 and size 204. The rows do not describe a consistent book, which is enough here
    // because the loops below only count them.
    const int position = i % 10;
    const std::string price = std::to_string(18700 + (i * 7) % 50) + ".25";
    const std::string size = std::to_string(100 + (i * 13) % 900) + (i % 5 == 0 ? ".5" : "");
    out += ScriptPeer::frame({"13", "1", id, std::to_string(position), venues[i % venues.size()],
                              std::to_string(i % 3), std::to_string(i % 2), price, size, "1"});
  }
  return out;
}

struct Setup {
  Setup() {
    // Installed before the connection is made, so log output does not weigh on the figures.
    logging::install(std::make_shared<spdlog::sinks::null_sink_mt>());
    auto connected = testing::run_blocking(
        rt, [this]() { return ibkr::Client::connect(rt.executor(), "127.0.0.1", peer.port(), 7); });
    if (!connected) throw std::runtime_error(connected.error().text);
    client = *connected;
    session = peer.session();
  }
  ~Setup() { logging::install(); }

  // Members are destroyed in reverse order: the client goes before the runtime it was connected
  // on, and the peer outlives both.
  ScriptPeer peer;
  rt::Runtime rt;
  std::shared_ptr<ibkr::Client> client;
  testing::PeerSession* session = nullptr;
};

void BM_DepthSubscription(benchmark::State& state) {
  Setup setup;
  auto sub = testing::run_blocking(setup.rt, [&]() {
    return setup.client->market_depth(ibkr::wire::stock_contract("IBM"), 10, true);
  });
  if (!sub) {
    state.SkipWithError(sub.error().text.c_str());
    return;
  }
  setup.session->next_request();
  // The burst has to carry the subscription's own request id to be routed to it. It is built
  // outside the timed loop, so formatting is not measured.
  const std::string burst = depth_burst(std::to_string(sub->request_id()), kMessages);
  for (auto _ : state) {
    // Sent from a second thread because a blocking send of a burst larger than the socket buffers
    // needs someone reading at the same time.
    std::thread sender([&] { setup.session->send_raw(burst); });
    const auto got = testing::run_blocking(setup.rt, [&]() -> asio::awaitable<int> {
      int n = 0;
      while (n < kMessages) {
        auto item = co_await sub->next();
        if (!item) break;
        ++n;
      }
      co_return n;
    });
    // The next pass reuses the session and the burst, and two senders at once could interleave
    // their bytes.
    sender.join();
    benchmark::DoNotOptimize(got);
  }
  state.SetItemsProcessed(state.iterations() * kMessages);
}
// Much of the work runs on other threads, so the rate is taken from wall time, not from this
// thread's CPU time.
BENCHMARK(BM_DepthSubscription)->Unit(benchmark::kMillisecond)->UseRealTime();

// The whole depth path a connect sets up: the depth task maps each message and feeds the
// channel of 1000, drained the way a publisher drains it.
void BM_SubscribeDepthChannel(benchmark::State& state) {
  Setup setup;
  auto rx = ibkr::subscribe_depth(setup.client, "IBM", 10);
  const auto request = setup.session->next_request();
  // The subscription handle stays inside the depth path, so the request id is read from the third
  // field of the request itself.
  if (!request || request->size() < 3) {
    state.SkipWithError("no depth request");
    return;
  }
  const std::string burst = depth_burst((*request)[2], kMessages);
  std::vector<ibkr::DepthEvent> batch;
  for (auto _ : state) {
    std::thread sender([&] { setup.session->send_raw(burst); });
    const auto got = testing::run_blocking(setup.rt, [&]() -> asio::awaitable<int> {
      int n = 0;
      while (n < kMessages) {
        // Emptied before each take because n adds the whole batch size; clear keeps the capacity,
        // so later takes can reuse the storage.
        batch.clear();
        const auto outcome = rx.try_receive_many(batch, 1000);
        if (outcome == rt::Take::Ended) break;
        // Empty only means nothing is queued yet. Waiting suspends the coroutine instead of
        // spinning, which leaves the runtime free to fill the channel.
        if (outcome == rt::Take::Empty) {
          co_await rx.wait();
          continue;
        }
        n += static_cast<int>(batch.size());
      }
      co_return n;
    });
    sender.join();
    benchmark::DoNotOptimize(got);
  }
  state.SetItemsProcessed(state.iterations() * kMessages);
}
BENCHMARK(BM_SubscribeDepthChannel)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
BENCHMARK_MAIN();
