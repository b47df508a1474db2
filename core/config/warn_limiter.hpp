#pragma once

#include <spdlog/logger.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

namespace ostrel::logging {

// Keeps one kind of warning from flooding the log; use one limiter per kind (per feed and
// cause). The first occurrence is logged in full at WARN. Later ones are counted while they come
// within 10 s of the last line written; the first to come later is written with the count:
//   "{its line} ... and {n} more in the last {s} s"
// (n the occurrences counted, s the whole seconds since the last line, at least 1), or in full
// alone when nothing was counted. A flood so writes one line every 10 s, naming a recent
// occurrence, and a rare warning is written in full every time. A count still open at flush(), or
// when the limiter goes, is written the same way after the last line logged in full, on the
// logger last used (which must outlive the limiter). Thread-safe; counting costs a lock and a
// clock read.
class WarnLimiter {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::seconds kWindow{10};

  WarnLimiter();
  // With the caller's clock (tests).
  explicit WarnLimiter(std::function<Clock::time_point()> now);
  ~WarnLimiter();
  WarnLimiter(const WarnLimiter&) = delete;
  WarnLimiter& operator=(const WarnLimiter&) = delete;

  // Logs `line` at WARN, or counts it.
  void warn(spdlog::logger& logger, std::string_view line);

  // The same, building the line only when it is written.
  template <typename MakeLine>
  requires std::is_invocable_r_v<std::string, MakeLine&>
  void warn(spdlog::logger& logger, MakeLine&& make_line) {
    std::string count;
    if (!admit(logger, count)) return;
    write(logger, make_line(), count);
  }

  // Writes what was counted since the last line, if anything was; the next occurrence is then
  // written in full.
  void flush();

  // Occurrences counted and not yet written.
  std::uint64_t pending() const;

 private:
  // Whether this occurrence is written; if so, `count` gets the count to append, if any.
  bool admit(spdlog::logger& logger, std::string& count);
  void write(spdlog::logger& logger, std::string line, std::string_view count);
  std::string count_locked(Clock::time_point now) const;

  std::function<Clock::time_point()> now_;
  mutable std::mutex mutex_;
  spdlog::logger* logger_ = nullptr;
  std::optional<Clock::time_point> last_written_;
  std::uint64_t counted_ = 0;
  std::string last_line_;
};

}  // namespace ostrel::logging
