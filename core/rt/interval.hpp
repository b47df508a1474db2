#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include <chrono>
#include <memory>
#include <optional>

#include "rt/notifier.hpp"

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
    armed_.reset();
    timer_.expires_at(next_);
    co_await timer_.async_wait(asio::use_awaitable);
  }

  // Has `wake` notified once the next tick is due, for a task that waits on one notifier for
  // all its sources. The timer is set again only when the tick has moved on.
  void notify_when_due(const std::shared_ptr<Notifier>& wake) {
    if (armed_ == next_) return;
    armed_ = next_;
    timer_.expires_at(next_);
    timer_.async_wait([wake](const asio::error_code& ec) {
      if (!ec) wake->notify();
    });
  }

 private:
  asio::steady_timer timer_;
  Clock::duration period_;
  Clock::time_point start_;
  Clock::time_point next_;
  std::optional<Clock::time_point> armed_;  // the tick notify_when_due set the timer for
};

}  // namespace ostrel::rt
