#pragma once

#include <chrono>
#include <optional>

namespace ostrel::gui {

// When the window hands the page its next delivery: at most one a frame, none while the page
// still runs the last one (a busy page slows the deliveries down instead of piling up scripts in
// front of it), and prints held back delivered when due even if nothing else wakes the window.
// It keeps no timer of its own: the window reports what happened and does what it is told.
class DeliveryPacer {
 public:
  using Clock = std::chrono::steady_clock;
  // A page shows one picture a frame: deliveries closer together only add work for it.
  static constexpr Clock::duration kFrame = std::chrono::microseconds(1'000'000 / 60);

  struct Step {
    enum class Do {
      Nothing,  // wait for the next wake-up
      Arm,      // start a timer of `wait`, then call timer_fired() and wake() again
      Take,     // take the queue's delivery and report it with taken()
    };
    Do what = Do::Nothing;
    Clock::duration wait{};
    // A timer armed earlier (for held-back prints) is no longer wanted: remove it first.
    bool cancel_timer = false;

    bool operator==(const Step&) const = default;
  };

  // Something may be waiting.
  Step wake(Clock::time_point now);
  // After Take: whether a delivery went to the page and, when none did, when the prints the
  // queue holds back are due.
  Step taken(Clock::time_point now, bool sent, std::optional<Clock::time_point> prints_due);
  // The page ran the last delivery, or a new document (or web process) means it never will.
  void finished() { in_flight_ = false; }
  void timer_fired() { timer_ = Timer::None; }

 private:
  enum class Timer { None, Frame, Prints };
  Step arm(Clock::duration wait, Timer timer, bool cancel);

  bool in_flight_ = false;
  Timer timer_ = Timer::None;
  std::optional<Clock::time_point> last_sent_;
};

}  // namespace ostrel::gui
