#pragma once

#include <chrono>
#include <cstddef>
#include <deque>

namespace ostrel::gui {

// How often the page may be brought back after its web process ended: a page that keeps taking
// its process down would otherwise reload for ever.
class ReloadBudget {
 public:
  using Clock = std::chrono::steady_clock;

  explicit ReloadBudget(std::size_t reloads = 3, Clock::duration per = std::chrono::minutes(1))
      : reloads_(reloads), per_(per) {}

  // Takes one reload at `now` when fewer than the allowed number were taken within the period
  // before it.
  bool take(Clock::time_point now) {
    while (!taken_.empty() && now - taken_.front() >= per_) taken_.pop_front();
    if (taken_.size() >= reloads_) return false;
    taken_.push_back(now);
    return true;
  }

 private:
  std::size_t reloads_;
  Clock::duration per_;
  std::deque<Clock::time_point> taken_;
};

}  // namespace ostrel::gui
