/*
 * Limits repeated log lines by time: admit decides under the lock whether an occurrence is written
 * or only counted, and write then logs it and keeps its line for a later flush. A limiter logs
 * outside its own mutex, so a slow sink does not hold up threads that only count. WarnLimiterSet
 * hands out a limiter per kind, and a shared one for new kinds once its table is full.
 */
#include "logging/warn_limiter.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

namespace ostrel::logging {

WarnLimiter::WarnLimiter() : WarnLimiter([] { return Clock::now(); }) {}

WarnLimiter::WarnLimiter(std::function<Clock::time_point()> now) : now_(std::move(now)) {}

WarnLimiter::WarnLimiter(spdlog::level::level_enum level, std::function<Clock::time_point()> now)
    : now_(std::move(now)), level_(level) {}

WarnLimiter::~WarnLimiter() { flush(); }

void WarnLimiter::warn(spdlog::logger& logger, std::string_view line) {
  std::string count;
  if (!admit(logger, count)) return;
  write(logger, std::string(line), count);
}

bool WarnLimiter::admit(spdlog::logger& logger, std::string& count) {
  const Clock::time_point now = now_();
  std::lock_guard lock(mutex_);
  logger_ = &logger;
  if (last_written_ && now - *last_written_ < kWindow) {
    ++counted_;
    return false;
  }
  // Formatted before last_written_ moves to now, because count_locked measures from the previous
  // line.
  if (counted_ > 0) count = count_locked(now);
  counted_ = 0;
  last_written_ = now;
  return true;
}

void WarnLimiter::write(spdlog::logger& logger, std::string line, std::string_view count) {
  if (count.empty()) {
    logger.log(level_, std::string_view(line));
  } else {
    logger.log(level_, std::string_view(line + std::string(count)));
  }
  std::lock_guard lock(mutex_);
  last_line_ = std::move(line);
}

std::string WarnLimiter::count_locked(Clock::time_point now) const {
  using std::chrono::seconds;
  // 10.4 s reads as 10 s, and a flush after 0.3 s still says 1 s.
  const auto elapsed =
      std::max(seconds(1), std::chrono::round<seconds>(now - last_written_.value_or(now)));
  return fmt::format(" ... and {} more in the last {} s", counted_, elapsed.count());
}

void WarnLimiter::flush() {
  std::string line;
  spdlog::logger* logger = nullptr;
  {
    const Clock::time_point now = now_();
    std::lock_guard lock(mutex_);
    if (counted_ == 0 || logger_ == nullptr) return;
    line = last_line_ + count_locked(now);
    counted_ = 0;
    // Without a last time the next admit writes at once, even inside the old window.
    last_written_.reset();
    logger = logger_;
  }
  logger->log(level_, std::string_view(line));
}

std::uint64_t WarnLimiter::pending() const {
  std::lock_guard lock(mutex_);
  return counted_;
}

// now is copied into now_ before others_ takes it by move; this relies on now_ being declared
// ahead of others_.
WarnLimiterSet::WarnLimiterSet(spdlog::level::level_enum level,
                               std::function<WarnLimiter::Clock::time_point()> now)
    : level_(level), now_(now), others_(level, std::move(now)) {}

WarnLimiterSet::~WarnLimiterSet() = default;

WarnLimiter& WarnLimiterSet::of(std::int64_t kind) {
  std::lock_guard lock(mutex_);
  if (auto it = kinds_.find(kind); it != kinds_.end()) return *it->second;
  if (kinds_.size() >= kMaxKinds) return others_;
  // Entries are never erased, so the reference stays valid for the life of the set.
  return *kinds_.emplace(kind, std::make_unique<WarnLimiter>(level_, now_)).first->second;
}

void WarnLimiterSet::flush() {
  std::lock_guard lock(mutex_);
  for (auto& [kind, limiter] : kinds_) limiter->flush();
  others_.flush();
}

}  // namespace ostrel::logging
