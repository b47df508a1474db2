#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>

#include "rt/notifier.hpp"

namespace ostrel::rt {

// Where an Interval reads the time and how it is woken when a tick falls due: the steady clock
// and an Asio timer, or a ManualClock a test steps.
class TickClock {
 public:
  using Clock = std::chrono::steady_clock;
  virtual ~TickClock() = default;
  virtual Clock::time_point now() = 0;
  // Has `wake` notified once `at` is reached; replaces the request made before.
  virtual void notify_at(Clock::time_point at, std::shared_ptr<Notifier> wake) = 0;
};

class SteadyTickClock final : public TickClock {
 public:
  explicit SteadyTickClock(asio::any_io_executor ex) : timer_(std::move(ex)) {}
  Clock::time_point now() override { return Clock::now(); }
  void notify_at(Clock::time_point at, std::shared_ptr<Notifier> wake) override {
    timer_.expires_at(at);
    timer_.async_wait([wake = std::move(wake)](const asio::error_code& ec) {
      if (!ec) wake->notify();
    });
  }

 private:
  asio::steady_timer timer_;
};

// Time moves only when advance() is called. What the ticking task asked to be woken for tells a
// test that it is parked until then, having done all it does before.
class ManualClock final : public TickClock {
 public:
  Clock::time_point now() override {
    std::lock_guard lock(mutex_);
    return now_;
  }
  void notify_at(Clock::time_point at, std::shared_ptr<Notifier> wake) override {
    {
      std::lock_guard lock(mutex_);
      waiting_for_ = at;
      if (at > now_) {
        wake_ = std::move(wake);
        return;
      }
      wake_.reset();
    }
    wake->notify();
  }

  void advance(Clock::duration d) {
    std::shared_ptr<Notifier> wake;
    {
      std::lock_guard lock(mutex_);
      now_ += d;
      if (wake_ && waiting_for_ && *waiting_for_ <= now_) wake = std::move(wake_);
    }
    if (wake) wake->notify();
  }

  // The instant the task last asked to be woken at.
  std::optional<Clock::time_point> waiting_for() {
    std::lock_guard lock(mutex_);
    return waiting_for_;
  }

 private:
  std::mutex mutex_;
  Clock::time_point now_ = Clock::now();
  std::optional<Clock::time_point> waiting_for_;
  std::shared_ptr<Notifier> wake_;
};

// Ticks on a fixed grid counted from the first tick, which is due at once. A late tick is not
// made up: the next one is due at the next grid instant after the time it was taken.
class Interval {
 public:
  using Clock = TickClock::Clock;

  Interval(asio::any_io_executor ex, Clock::duration period)
      : Interval(ex, period, std::make_shared<SteadyTickClock>(ex)) {}
  Interval(asio::any_io_executor ex, Clock::duration period, std::shared_ptr<TickClock> clock)
      : executor_(std::move(ex)),
        clock_(std::move(clock)),
        period_(period),
        start_(clock_->now()),
        next_(start_) {}

  bool due() const { return due(clock_->now()); }
  bool due(Clock::time_point now) const { return now >= next_; }

  // Marks the due tick taken.
  void take() { take(clock_->now()); }
  void take(Clock::time_point now) {
    const auto elapsed = now - start_;
    next_ = start_ + period_ * (elapsed / period_ + 1);
  }

  Clock::time_point next_due() const { return next_; }

  // Completes when the next tick is due (or early: the caller looks at due() again).
  asio::awaitable<void> wait() {
    auto wake = std::make_shared<Notifier>(executor_);
    armed_.reset();
    clock_->notify_at(next_, wake);
    co_await wake->wait();
  }

  // Has `wake` notified once the next tick is due, for a task that waits on one notifier for
  // all its sources. The clock is asked again only when the tick has moved on.
  void notify_when_due(const std::shared_ptr<Notifier>& wake) {
    if (armed_ == next_) return;
    armed_ = next_;
    clock_->notify_at(next_, wake);
  }

 private:
  asio::any_io_executor executor_;
  std::shared_ptr<TickClock> clock_;
  Clock::duration period_;
  Clock::time_point start_;
  Clock::time_point next_;
  std::optional<Clock::time_point> armed_;  // the tick notify_when_due asked the clock for
};

}  // namespace ostrel::rt
