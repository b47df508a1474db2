/*
 * Measures how much each shown level gained or lost against an older copy of the book, corrected
 * for what traded since. Prints are added to the newest sample; observe() retires samples that are
 * too old, fills the levels from the front sample and only then appends a new one if due. Until
 * the first observe() there is no sample, so prints are dropped.
 */
#include "book/level_flow.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "book/saturating.hpp"

namespace ostrel::book {

namespace {

// The shown rows of a side (as aggregate() counts them) summed per price key.
template <typename Totals>
void totals_of(const BookSide& side, Totals& out) {
  out.clear();
  for (const auto& [position, entry] : side) {
    if (entry.size == 0 || std::isnan(entry.price)) continue;
    out.emplace_back(price_key(entry.price), entry.size);
  }
  std::sort(out.begin(), out.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  std::size_t kept = 0;
  // Merges equal keys in place: (5,100), (5,200), (7,50) becomes (5,300), (7,50) with kept = 2.
  // This needs the sort above, and kept never passes i, so no unread entry is overwritten.
  for (std::size_t i = 0; i < out.size(); ++i) {
    if (kept > 0 && out[kept - 1].first == out[i].first) {
      out[kept - 1].second = add_saturating(out[kept - 1].second, out[i].second);
    } else {
      out[kept++] = out[i];
    }
  }
  out.resize(kept);
}

template <typename Totals>
std::int64_t sorted_lookup(const Totals& totals, std::int64_t key) {
  const auto it = std::lower_bound(totals.begin(), totals.end(), key,
                                   [](const auto& entry, std::int64_t k) { return entry.first < k; });
  return it != totals.end() && it->first == key ? it->second : 0;
}

}  // namespace

void LevelFlow::traded(double price, std::int64_t size) {
  if (!samples_.empty()) samples_.back().traded.add(price, size);
}

void LevelFlow::traded(const PricedVolumes& prints) {
  if (!samples_.empty()) samples_.back().traded.add(prints);
}

void LevelFlow::fill(std::span<AggregatedLevel> levels, const Totals& then) const {
  for (auto& level : levels) {
    const std::int64_t key = price_key(level.price);
    std::int64_t traded = 0;
    // The front sample is the reference, so the prints of every sample still held came after it.
    for (const auto& sample : samples_) traded = add_saturating(traded, sample.traded.at(key));
    // With 500 then, 300 now and 200 traded the result is 0; with only 50 traded it is -150, a
    // pull.
    level.pull_stack =
        add_saturating(sub_saturating(level.total_size, sorted_lookup(then, key)), traded);
  }
}

void LevelFlow::observe(Clock::time_point at, const BookSide& bids, const BookSide& asks,
                        std::span<AggregatedLevel> bid_levels,
                        std::span<AggregatedLevel> ask_levels) {
  // The reference is the newest sample at least kWindow old: older ones are done with.
  while (samples_.size() >= 2 && samples_[1].at <= at - kWindow) {
    spare_.push_back(std::move(samples_.front()));
    samples_.pop_front();
  }
  if (samples_.empty()) {
    for (auto& level : bid_levels) level.pull_stack = 0;
    for (auto& level : ask_levels) level.pull_stack = 0;
  } else {
    fill(bid_levels, samples_.front().bids);
    fill(ask_levels, samples_.front().asks);
  }
  // The levels are filled by now, so leaving early skips only the sample; later prints go on to
  // the last one kept.
  if (!samples_.empty() && at - samples_.back().at < kSampleEvery) return;
  Sample sample;
  if (!spare_.empty()) {
    sample = std::move(spare_.back());
    spare_.pop_back();
  }
  sample.at = at;
  totals_of(bids, sample.bids);
  totals_of(asks, sample.asks);
  // A reused sample still holds its old prints; totals_of() clears the two totals itself.
  sample.traded.clear();
  samples_.push_back(std::move(sample));
}

}  // namespace ostrel::book
