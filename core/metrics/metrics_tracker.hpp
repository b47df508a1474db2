#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "book/aggregated_level.hpp"

namespace ostrel::metrics {

// The figures of one step, as the statistics bar shows them.
struct MetricsFigures {
  double pressure = 1.0;
  std::optional<double> pressure_z;
  double cumulative_delta = 0.0;
  std::uint32_t upticks = 0;
  std::uint32_t downticks = 0;

  bool operator==(const MetricsFigures&) const = default;
};

// Order-flow figures over successive emissions of the aggregated book. A step never allocates:
// both windows live inline.
class MetricsTracker {
 public:
  static constexpr std::size_t kWindow = 20;

  MetricsTracker() = default;

  MetricsFigures update(std::span<const book::AggregatedLevel> bids,
                        std::span<const book::AggregatedLevel> asks,
                        std::optional<double> best_bid);

  // Oldest first.
  std::span<const double> pressure_window() const { return pressure_window_.values(); }
  // Oldest first; +1 for an up-tick of the best bid, -1 for a down-tick.
  std::span<const std::int8_t> tick_window() const { return tick_window_.values(); }
  std::optional<double> last_best_bid() const { return last_best_bid_; }
  double cumulative_delta() const { return cumulative_delta_; }

 private:
  // The last kWindow values in insertion order, kept contiguous so the sums run oldest first.
  template <typename T>
  class Window {
   public:
    void push(T value) {
      if (size_ == kWindow) {
        for (std::size_t i = 1; i < kWindow; ++i) values_[i - 1] = values_[i];
        --size_;
      }
      values_[size_++] = value;
    }
    std::span<const T> values() const { return {values_.data(), size_}; }

   private:
    std::array<T, kWindow> values_{};
    std::size_t size_ = 0;
  };

  Window<double> pressure_window_;
  Window<std::int8_t> tick_window_;
  std::optional<double> last_best_bid_;
  double cumulative_delta_ = 0.0;
};

}  // namespace ostrel::metrics
