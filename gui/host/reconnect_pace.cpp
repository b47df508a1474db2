#include "reconnect_pace.hpp"

#include <algorithm>

namespace ostrel::gui {

void ReconnectPace::up(Clock::time_point now) {
  std::lock_guard lock(mutex_);
  up_since_ = now;
}

std::chrono::seconds ReconnectPace::lost(Clock::time_point now, std::chrono::seconds wanted) {
  std::lock_guard lock(mutex_);
  if (up_since_ && now - *up_since_ >= kSteady) next_ = std::chrono::seconds(0);
  up_since_.reset();
  const auto delay = std::max(wanted, next_);
  next_ = std::min(std::max(delay * 2, std::chrono::seconds(1)), kMaxDelay);
  return delay;
}

void ReconnectPace::reset() {
  std::lock_guard lock(mutex_);
  up_since_.reset();
  next_ = std::chrono::seconds(0);
}

}  // namespace ostrel::gui
