#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

#include "simgw/random.hpp"

namespace ostrel::simgw {

// When the events of a paced stream are due: evenly spaced at `rate` per second, or Poisson
// arrivals at that mean rate (prints bunch up and pause like real ones). The timeline is
// absolute, so a caller that wakes late takes every event due since, as one batch: rates far
// above the timer's resolution come out whole.
class Pacer {
 public:
  using Clock = std::chrono::steady_clock;

  // The first event is due one gap after `start`. Poisson arrivals when `seed` is given.
  Pacer(double rate, Clock::time_point start, std::optional<std::uint64_t> seed = std::nullopt);

  // Takes the next event if it is due at `now`. An event more than a second late moves the
  // timeline up to `now`: a stream held back (a slow reader, a lost link) resumes at its rate
  // instead of flooding to catch up.
  bool take(Clock::time_point now);

  Clock::time_point next_at() const;

 private:
  void advance();

  double rate_;
  Clock::time_point start_;
  std::optional<Random> rng_;
  double next_ = 0.0;  // seconds after start_
  double base_ = 0.0;  // even spacing: where the count started
  std::uint64_t count_ = 0;
};

}  // namespace ostrel::simgw
