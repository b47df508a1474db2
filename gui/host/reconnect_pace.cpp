/*
 * Works out the wait before each reconnect, carrying a least delay from one loss to the next.
 */
#include "reconnect_pace.hpp"

#include <algorithm>

namespace ostrel::gui {

std::chrono::seconds ReconnectPace::after(std::chrono::seconds delay) {
  return std::min(std::max(delay * 2, std::chrono::seconds(1)), kMaxDelay);
}

void ReconnectPace::up(Clock::time_point now) { up_since_ = now; }

std::chrono::seconds ReconnectPace::lost(Clock::time_point now, std::chrono::seconds wanted) {
  if (up_since_ && now - *up_since_ >= kSteady) next_ = std::chrono::seconds(0);
  up_since_.reset();
  // Quick losses that each want 1 s wait 1, 2, 4, 8, 16 and then 30 s.
  const auto delay = std::max(wanted, next_);
  next_ = after(delay);
  return delay;
}

void ReconnectPace::reset() {
  up_since_.reset();
  next_ = std::chrono::seconds(0);
}

}  // namespace ostrel::gui
