#pragma once

#include <chrono>
#include <optional>

namespace ostrel::gui {

// The backoff of reconnects, its one home. A lost connection is tried again after kFirstDelay;
// each failed try waits twice as long as the one before, up to kMaxDelay. The pace is also kept
// across feeds: a gateway that drops every connection soon after it is made (or says 1101 after
// every subscription) must not earn a fresh 1 s delay each time. A feed that stayed up for
// kSteady starts the backoff over; one lost sooner waits at least twice as long as the one
// before it. The host's tasks share one thread: no lock.
class ReconnectPace {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::seconds kFirstDelay{1};
  static constexpr std::chrono::seconds kSteady{30};
  static constexpr std::chrono::seconds kMaxDelay{30};

  // The wait after one of `delay` that did not help: twice as long, at least 1 s, at most
  // kMaxDelay.
  static std::chrono::seconds after(std::chrono::seconds delay);

  // A feed went live.
  void up(Clock::time_point now);
  // The feed was lost: how long to wait before reconnecting, the cause asking for `wanted`.
  std::chrono::seconds lost(Clock::time_point now, std::chrono::seconds wanted);
  // The user acted: the next loss starts the backoff over.
  void reset();

 private:
  std::optional<Clock::time_point> up_since_;
  std::chrono::seconds next_{0};  // the least delay for the next loss; 0 when none
};

}  // namespace ostrel::gui
