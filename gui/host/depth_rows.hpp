#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>

namespace ostrel::gui {

// A SMART book lists one row per venue quote, several at a price: the rows asked for are a
// multiple of the price levels to show, and grow while a full side still shows too few levels.
inline constexpr std::int32_t kRowsPerLevel = 5;
// The most rows a side is asked for, unless --ibkr-rows asks for more: 50 levels of five venues.
inline constexpr std::int32_t kMaxDepthRows = 250;

// The rows of a first request: kRowsPerLevel a level, never below the option, never above the
// ceiling (the option, when it is larger).
std::int32_t first_rows(std::int32_t option, std::uint64_t depth);

// A side as the last drawing saw it: the rows the gateway fills, and the levels they make, cut at
// the display depth.
struct SideFill {
  std::size_t rows = 0;
  std::size_t levels = 0;
};

// The rows the display depth needs, when more than `requested`: the first request's rule, and for
// a side that holds every row requested yet shows fewer levels than the depth, enough rows for
// the depth at the venues a level has there, with a margin. Never above `ceiling`.
std::optional<std::int32_t> rows_needed(std::int32_t option, std::uint64_t depth,
                                        std::int32_t requested, SideFill bids, SideFill asks,
                                        std::int32_t ceiling);

// When a running feed asks its connection anew for more rows: after the display depth has stood
// still for a moment (a slider drag makes one request, not one a step), never while a request
// waits for its first rows, and never above what the gateway has refused. The publisher makes
// the requests; this only decides.
class RowsPlanner {
 public:
  using Clock = std::chrono::steady_clock;
  // How long the display depth must stand still before a request.
  static constexpr Clock::duration kSettle = std::chrono::milliseconds(300);
  // A request that has brought no row by then is taken as an empty book.
  static constexpr Clock::duration kFirstRowsWait = std::chrono::seconds(3);

  // `requested`: the rows the connect asked for; that request waits for its first rows.
  RowsPlanner(std::int32_t option, std::int32_t requested, Clock::time_point now);

  void depth_changed(Clock::time_point now);
  // The rows to ask for now, if any.
  std::optional<std::int32_t> next(Clock::time_point now, std::uint64_t depth, SideFill bids,
                                   SideFill asks) const;
  // A new request went out; it waits for its first rows.
  void sent(std::int32_t rows, Clock::time_point now);
  // The waiting request brought its first row, or waited too long: its rows are in effect.
  void arrived();
  bool overdue(Clock::time_point now) const { return waiting_ && now - sent_at_ >= kFirstRowsWait; }
  // The waiting request was refused with `code` before its first row: the rows to ask for
  // instead (the last count the gateway took, or the plain rule's for a first request), never
  // more again; none when nothing smaller is left to try or the refusal is not about rows.
  std::optional<std::int32_t> refused(int code, std::uint64_t depth);

  bool waiting() const { return waiting_; }
  // The rows of the request in place (waiting or not).
  std::int32_t requested() const { return requested_; }
  std::int32_t ceiling() const { return ceiling_; }

 private:
  std::int32_t option_;
  std::int32_t requested_;
  std::optional<std::int32_t> accepted_;
  std::int32_t ceiling_;
  bool waiting_ = true;
  Clock::time_point sent_at_;
  Clock::time_point settled_at_;
};

// Refusals that no row count changes: no market data permission, no such contract, too many
// depth requests on the account.
bool refusal_not_about_rows(int code);

}  // namespace ostrel::gui
