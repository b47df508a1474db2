#include "delivery_pacer.hpp"

namespace ostrel::gui {

DeliveryPacer::Step DeliveryPacer::arm(Clock::duration wait, Timer timer, bool cancel) {
  timer_ = timer;
  return Step{Step::Do::Arm, wait < Clock::duration::zero() ? Clock::duration::zero() : wait,
              cancel};
}

DeliveryPacer::Step DeliveryPacer::wake(Clock::time_point now) {
  if (in_flight_) return {};  // finished() comes back for them
  bool cancel = false;
  if (timer_ == Timer::Frame) return {};  // so does the frame's timer
  if (timer_ == Timer::Prints) {
    // Anything new may go before the prints are due.
    cancel = true;
    timer_ = Timer::None;
  }
  if (last_sent_ && now < *last_sent_ + kFrame) {
    return arm(*last_sent_ + kFrame - now, Timer::Frame, cancel);
  }
  return Step{Step::Do::Take, {}, cancel};
}

DeliveryPacer::Step DeliveryPacer::taken(Clock::time_point now, bool sent,
                                         std::optional<Clock::time_point> prints_due) {
  if (sent) {
    in_flight_ = true;
    last_sent_ = now;
    return {};
  }
  if (prints_due) return arm(*prints_due - now, Timer::Prints, false);
  return {};
}

}  // namespace ostrel::gui
