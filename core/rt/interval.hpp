#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include <chrono>

namespace ostrel::rt {

// Ticks on a fixed grid counted from the first tick, which is due at once. A late tick is not
// made up: the next one is due at the next grid instant after the time it was taken.
class Interval {
 public:
  using Clock = std::chrono::steady_clock;

  Interval(asio::any_io_executor ex, Clock::duration period)
      : timer_(std::move(ex)), period_(period), start_(Clock::now()), next_(start_) {}

  bool due(Clock::time_point now = Clock::now()) const { return now >= next_; }

  // Marks the due tick taken.
  void take(Clock::time_point now = Clock::now()) {
    const auto elapsed = now - start_;
    next_ = start_ + period_ * (elapsed / period_ + 1);
  }

  Clock::time_point next_due() const { return next_; }

  // Completes when the next tick is due (or early, if cancelled through the timer).
  asio::awaitable<void> wait() {
    timer_.expires_at(next_);
    co_await timer_.async_wait(asio::use_awaitable);
  }

 private:
  asio::steady_timer timer_;
  Clock::duration period_;
  Clock::time_point start_;
  Clock::time_point next_;
};

}  // namespace ostrel::rt
