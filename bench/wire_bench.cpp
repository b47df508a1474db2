/*
 * Times decoding of market depth messages over one synthetic stream that both benchmarks share.
 * One benchmark takes the whole path, from chunked reads through framing and decoding to book
 * updates, and also counts allocations. The other cuts a few thousand payloads up front and times
 * decode alone, so comparing the two shows what framing and mapping add.
 */
#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <new>
#include <random>
#include <string>
#include <variant>

#include "ibkr/wire/decoders.hpp"
#include "ibkr/depth_mapping.hpp"
#include "ibkr/wire/field_writer.hpp"
#include "ibkr/wire/frame.hpp"

#include "testing/allocation_counter.hpp"

namespace ostrel::ibkr::wire {
namespace {

constexpr int kServerVersion = 193;
constexpr std::size_t kFrames = 1'000'000;
constexpr std::size_t kReadSize = 64 * 1024;

// A million updateMktDepthL2 frames as a busy SMART book sends them: a dozen venues, ten rows a
// side, mostly updates, prices on a cent grid around 187, round-lot sizes with the odd fraction.
const std::string& recorded_stream() {
  // Built on the first call and kept for the process. Both benchmarks fetch it before their timed
  // loop, so building it is not measured.
  static const std::string stream = [] {
    static constexpr std::array<const char*, 12> kVenues = {"NYSE", "ARCA",  "BATS",     "NSDQ",
                                                            "EDGX", "IEX",   "MEMX",     "CHX",
                                                            "BYX",  "EDGEA", "DRCTEDGE", "PEARL"};
    // The fixed seed repeats the same draws in every run, which keeps timings comparable.
    std::mt19937_64 rng(20240115);
    std::string out;
    out.reserve(kFrames * 48);
    FieldWriter w;
    for (std::size_t i = 0; i < kFrames; ++i) {
      const int side = static_cast<int>(rng() % 2);
      const int position = static_cast<int>(rng() % 10);
      const int roll = static_cast<int>(rng() % 10);
      // Rolls 0 and 1 give code 0, 2 to 8 give code 1, and 9 gives code 2: a 20/70/10 split.
      const int operation = roll < 2 ? 0 : (roll < 9 ? 1 : 2);
      const int ticks = static_cast<int>(rng() % 40) - 20;
      // Computed in whole cents and divided last. ticks runs from -20 to 19 and the integer
      // division truncates it to -2 to 1, so side 1, position 0, ticks -20 gives 18725 - 1 - 2 =
      // 18722, or 187.22.
      const double price = (18725 + (side == 1 ? -1 : 1) * (position + 1) + ticks / 10) / 100.0;
      const double lots = static_cast<double>(1 + rng() % 50) * 100.0;
      const double size = rng() % 16 == 0 ? lots + 0.5 : lots;
      w.add_int(13)
          .add_int(1)
          .add_int(1002)
          .add_int(position)
          .add_string(kVenues[rng() % kVenues.size()])
          .add_int(operation)
          .add_int(side)
          .add_double(price)
          .add_double(operation == 2 ? 0.0 : size)
          .add_bool(true);
      out += w.finish();
    }
    return out;
  }();
  return stream;
}

// The socket reader's whole job for depth: read into the frame buffer, cut frames, decode, map.
void BM_DepthL2FramesToDepthUpdates(benchmark::State& state) {
  const std::string& stream = recorded_stream();
  std::size_t allocations = 0;
  std::int64_t checksum = 0;
  for (auto _ : state) {
    // A fresh reader per iteration makes each one pay for buffer growth again.
    FrameReader reader;
    std::size_t messages = 0;
    const std::size_t before = ostrel::testing::thread_allocations();
    for (std::size_t pos = 0; pos < stream.size(); pos += kReadSize) {
      // The last read is shorter unless the stream is an exact multiple of the read size.
      const std::size_t n = std::min(kReadSize, stream.size() - pos);
      auto space = reader.prepare(n);
      std::memcpy(space.data(), stream.data() + pos, n);
      reader.commit(n);
      while (auto frame = reader.next()) {
        // Nothing more to cut from the bytes so far; go on with the next read, which may complete
        // a split frame.
        if (!*frame) break;
        auto message = decode(**frame, kServerVersion);
        if (!message) continue;
        if (const auto* l2 = std::get_if<MktDepthL2>(&*message)) {
          const auto update = to_depth_update(*l2);
          if (!update) continue;
          // Using the decoded fields keeps the optimizer from dropping the work.
          checksum += update->size + update->position;
          benchmark::DoNotOptimize(update);
          ++messages;
        }
      }
    }
    allocations += ostrel::testing::thread_allocations() - before;
    // Skipped messages would make the run look faster, so the count must match exactly.
    if (messages != kFrames) state.SkipWithError("lost frames");
  }
  benchmark::DoNotOptimize(checksum);
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kFrames));
  // Allocations per million messages: the frame buffer growing, nothing per message.
  state.counters["allocs_per_1M_msgs"] = benchmark::Counter(
      static_cast<double>(allocations) / static_cast<double>(state.iterations()));
}
BENCHMARK(BM_DepthL2FramesToDepthUpdates)->Unit(benchmark::kMillisecond);

// Decoding alone, over a cache-resident slice of payloads already cut.
void BM_DecodeDepthL2(benchmark::State& state) {
  constexpr std::size_t kSlice = 4096;
  const std::string& stream = recorded_stream();
  // The views own no bytes: what they point at must stay in place while the loop runs, so the
  // reader is fed once, before the first cut.
  std::vector<std::string_view> payloads;
  FrameReader reader;
  reader.feed(stream);
  while (payloads.size() < kSlice) {
    auto frame = reader.next();
    if (!frame || !*frame) break;
    payloads.push_back(**frame);
  }
  std::size_t i = 0;
  for (auto _ : state) {
    auto message = decode(payloads[i], kServerVersion);
    benchmark::DoNotOptimize(message);
    // Wraps by comparison, which avoids a division in the timed loop.
    if (++i == payloads.size()) i = 0;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DecodeDepthL2);

}  // namespace
}  // namespace ostrel::ibkr::wire

BENCHMARK_MAIN();
