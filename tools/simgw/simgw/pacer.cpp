/*
 * Turns a rate into due times counted in seconds from start_. The constructor and each successful
 * take() call advance(), so next_ is always one event ahead and next_at() only converts it to a
 * clock time.
 */
#include "simgw/pacer.hpp"

#include <cmath>

namespace ostrel::simgw {

namespace {

constexpr auto kMaxLate = std::chrono::seconds(1);

}  // namespace

Pacer::Pacer(double rate, Clock::time_point start, std::optional<std::uint64_t> seed)
    : rate_(rate), start_(start) {
  if (seed) rng_.emplace(*seed);
  advance();
}

void Pacer::advance() {
  if (rng_) {
    // uniform() stays below 1, so the logarithm never gets 0 and the gap is finite.
    next_ += -std::log(1.0 - rng_->uniform()) / rate_;
  } else {
    // Counted from the base rather than summed, so even spacing does not drift.
    next_ = base_ + static_cast<double>(++count_) / rate_;
  }
}

bool Pacer::take(Clock::time_point now) {
  const auto due = next_at();
  if (now < due) return false;
  if (now - due > kMaxLate) {
    base_ = next_ = std::chrono::duration<double>(now - start_).count();
    count_ = 0;
  }
  advance();
  return true;
}

Pacer::Clock::time_point Pacer::next_at() const {
  return start_ + std::chrono::ceil<Clock::duration>(std::chrono::duration<double>(next_));
}

}  // namespace ostrel::simgw
