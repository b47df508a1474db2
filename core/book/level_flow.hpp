#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <span>
#include <utility>
#include <vector>

#include "book/aggregated_level.hpp"
#include "book/depth_book.hpp"
#include "book/priced_volumes.hpp"

namespace ostrel::book {

// Liquidity pulled from or stacked onto each price level over the last ten seconds: the change
// of a level's total since then, plus what traded at its price meanwhile, so that a level eaten
// by prints does not read as pulled and one refilled as fast as it trades reads as stacked.
//
// The book's level totals are kept once a second (both whole sides, not only the levels shown,
// so a level that scrolls into view is not new); the reference is the newest of them at least
// kWindow old, or the oldest while the feed is younger than that. A price without a level then
// had a total of 0. Prints are kept per price with the sample they follow.
class LevelFlow {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr Clock::duration kWindow = std::chrono::seconds(10);
  static constexpr Clock::duration kSampleEvery = std::chrono::seconds(1);

  // A print, counted with the newest sample (prints come in time order, after it); those before
  // the first observe() have nothing to be measured against and are not kept. A sample keeps
  // prints for at most PricedVolumes::kMaxPrices prices: the prices a book shows are long among
  // them.
  void traded(double price, std::int64_t size);
  // Prints merged by price, counted as above.
  void traded(const PricedVolumes& prints);

  // Whether observe() would keep a sample at `at`: the samples, and with them the prints, move
  // on with the clock even while nothing is drawn.
  bool sample_due(Clock::time_point at) const {
    return samples_.empty() || at - samples_.back().at >= kSampleEvery;
  }

  // Sets `pull_stack` of the shown levels from the book at `at` (0 on the first call), and keeps
  // the book's totals when a sample is due. `at` does not go back.
  void observe(Clock::time_point at, const BookSide& bids, const BookSide& asks,
               std::span<AggregatedLevel> bid_levels, std::span<AggregatedLevel> ask_levels);

 private:
  // (price key, amount), sorted by key, one entry a key.
  using Totals = std::vector<std::pair<std::int64_t, std::int64_t>>;
  struct Sample {
    Clock::time_point at;
    Totals bids;
    Totals asks;
    // Prints from this sample until the next.
    PricedVolumes traded;
  };

  void fill(std::span<AggregatedLevel> levels, const Totals& then) const;

  std::deque<Sample> samples_;
  // Samples that left the window, kept for their storage.
  std::vector<Sample> spare_;
};

}  // namespace ostrel::book
