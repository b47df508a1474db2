/*
 * Derives order-flow figures from successive book snapshots: the ratio of bid to ask size, how far
 * it stands from its recent mean, a running sum of imbalances and counts of best-bid moves. Each
 * update builds on state left by earlier ones, so calls must come in the order of the emissions.
 */
#include "metrics/metrics_tracker.hpp"

#include <cmath>

#include "book/saturating.hpp"

namespace ostrel::metrics {

namespace {

constexpr double kFlatDeviation = 1e-9;
constexpr double kTickThreshold = 1e-5;
constexpr std::size_t kMinForZ = 5;

std::int64_t total_size(std::span<const book::AggregatedLevel> levels) {
  std::int64_t total = 0;
  for (const auto& level : levels) total = book::add_saturating(total, level.total_size);
  return total;
}

std::optional<double> z_score(std::span<const double> window, double value) {
  if (window.size() < kMinForZ) return std::nullopt;
  const double n = static_cast<double>(window.size());
  double sum = 0.0;
  for (double v : window) sum += v;
  const double mean = sum / n;
  double squares = 0.0;
  for (double v : window) squares += (v - mean) * (v - mean);
  const double deviation = std::sqrt(squares / n);
  // Equal values have no spread, so a deviation of at most 1e-9 gives 0 instead of a division by
  // almost nothing.
  return deviation > kFlatDeviation ? (value - mean) / deviation : 0.0;
}

bool sum_is_positive(std::int64_t a, std::int64_t b) { return book::add_saturating(a, b) > 0; }

}  // namespace

MetricsFigures MetricsTracker::update(std::span<const book::AggregatedLevel> bids,
                                      std::span<const book::AggregatedLevel> asks,
                                      std::optional<double> best_bid) {
  const std::int64_t bid_total = total_size(bids);
  const std::int64_t ask_total = total_size(asks);
  const double bid = static_cast<double>(bid_total);
  const double ask = static_cast<double>(ask_total);

  MetricsFigures figures;
  figures.pressure = ask_total > 0 ? bid / ask : 1.0;
  pressure_window_.push(figures.pressure);
  // The new value is already in the window and so weighs in its own mean; the first score comes
  // with the fifth update.
  figures.pressure_z = z_score(pressure_window_.values(), figures.pressure);

  // Bids of 300 and asks of 100 add 200 / 400 = 0.5. An empty book is skipped, as it would divide
  // 0 by 0.
  if (sum_is_positive(bid_total, ask_total)) cumulative_delta_ += (bid - ask) / (bid + ask);
  figures.cumulative_delta = cumulative_delta_;

  // A best bid that is not a number would poison the reference for good; treat it as absent.
  if (best_bid && !std::isnan(*best_bid)) {
    if (last_best_bid_) {
      if (*best_bid > *last_best_bid_ + kTickThreshold) {
        tick_window_.push(1);
      } else if (*best_bid < *last_best_bid_ - kTickThreshold) {
        tick_window_.push(-1);
      }
    }
    // The reference follows moves too small to count as well, so a slow drift in steps below the
    // threshold adds no ticks.
    last_best_bid_ = best_bid;
  }
  for (std::int8_t tick : tick_window_.values()) {
    if (tick > 0) ++figures.upticks;
    if (tick < 0) ++figures.downticks;
  }
  return figures;
}

}  // namespace ostrel::metrics
