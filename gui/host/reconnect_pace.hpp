#pragma once

#include <chrono>
#include <mutex>
#include <optional>

namespace ostrel::gui {

// The backoff between a lost feed and its reconnect, kept across feeds: a gateway that drops
// every connection soon after it is made (or says 1101 after every subscription) must not earn
// a fresh 1 s delay each time. A feed that stayed up for kSteady starts the backoff over; one
// lost sooner waits at least twice as long as the one before it, up to kMaxDelay.
class ReconnectPace {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::seconds kSteady{30};
  static constexpr std::chrono::seconds kMaxDelay{30};

  // A feed went live.
  void up(Clock::time_point now);
  // The feed was lost: how long to wait before reconnecting, the cause asking for `wanted`.
  std::chrono::seconds lost(Clock::time_point now, std::chrono::seconds wanted);
  // The user acted: the next loss starts the backoff over.
  void reset();

 private:
  std::mutex mutex_;
  std::optional<Clock::time_point> up_since_;
  std::chrono::seconds next_{0};  // the least delay for the next loss; 0 when none
};

}  // namespace ostrel::gui
