#pragma once

#include <spdlog/common.h>
#include <spdlog/logger.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>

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
  // Writing its lines at another level (a notice a peer may repeat without end is still INFO).
  explicit WarnLimiter(spdlog::level::level_enum level,
                       std::function<Clock::time_point()> now = Clock::now);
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
  spdlog::level::level_enum level_ = spdlog::level::warn;
  mutable std::mutex mutex_;
  spdlog::logger* logger_ = nullptr;
  std::optional<Clock::time_point> last_written_;
  std::uint64_t counted_ = 0;
  std::string last_line_;
};

// A limiter per kind, for lines whose kinds an outside peer picks (an error code and a request
// id): the first kMaxKinds kinds seen are told apart, any further ones share one limiter, so a
// peer inventing kinds costs a bounded set. Thread-safe.
class WarnLimiterSet {
 public:
  static constexpr std::size_t kMaxKinds = 64;

  explicit WarnLimiterSet(spdlog::level::level_enum level = spdlog::level::warn,
                          std::function<WarnLimiter::Clock::time_point()> now =
                              WarnLimiter::Clock::now);
  ~WarnLimiterSet();
  WarnLimiterSet(const WarnLimiterSet&) = delete;
  WarnLimiterSet& operator=(const WarnLimiterSet&) = delete;

  WarnLimiter& of(std::int64_t kind);
  // Writes every limiter's open count.
  void flush();

 private:
  spdlog::level::level_enum level_;
  std::function<WarnLimiter::Clock::time_point()> now_;
  std::mutex mutex_;
  std::unordered_map<std::int64_t, std::unique_ptr<WarnLimiter>> kinds_;
  WarnLimiter others_;
};

// The kind of a gateway message for a WarnLimiterSet: its request id and its code.
inline std::int64_t message_kind(int id, int code) {
  return (static_cast<std::int64_t>(id) << 32) | static_cast<std::uint32_t>(code);
}

}  // namespace ostrel::logging
