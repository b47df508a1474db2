/*
 * Works out how many depth rows to ask the gateway for, so that a side shows enough price levels.
 * The free functions do the arithmetic without state; the planner adds timing and what earlier
 * requests taught it. A request goes from sent to either arrived or refused, and while it waits no
 * other is proposed. The caller must report each of these steps, since nothing here talks to the
 * connection.
 */
#include "depth_rows.hpp"

#include <algorithm>

namespace ostrel::gui {

namespace {

std::int32_t ceiling_for(std::int32_t option) { return std::max(option, kMaxDepthRows); }

// Depths past the ceiling cannot be met anyway; cut first, so nothing overflows.
std::int64_t capped_depth(std::uint64_t depth) {
  return static_cast<std::int64_t>(std::min<std::uint64_t>(depth, kMaxDepthRows));
}

// Rows for `depth` levels when `levels` came from `rows`: the venues a level has here, and a
// quarter more for levels that hold more of them.
std::int64_t rows_for_levels(std::int64_t rows, std::size_t levels, std::int64_t depth) {
  // No levels means no ratio to divide by, so the request simply doubles.
  if (levels == 0) return rows * 2;
  // Rounded up: 50 rows making 8 levels count as 7 a level, so 10 levels need 7 * 10 * 5 / 4 = 87
  // rows.
  const auto per_level = (rows + static_cast<std::int64_t>(levels) - 1) /
                         static_cast<std::int64_t>(levels);
  return per_level * depth * 5 / 4;
}

}  // namespace

std::int32_t first_rows(std::int32_t option, std::uint64_t depth) {
  // With option 20, depth 10 gives 50 rows, while depth 100 gives 500, cut to 250.
  const std::int64_t rows = capped_depth(depth) * kRowsPerLevel;
  return static_cast<std::int32_t>(
      std::max<std::int64_t>(option, std::min<std::int64_t>(rows, ceiling_for(option))));
}

std::optional<std::int32_t> rows_needed(std::int32_t option, std::uint64_t depth,
                                        std::int32_t requested, SideFill bids, SideFill asks,
                                        std::int32_t ceiling) {
  const std::int64_t levels_wanted = capped_depth(depth);
  std::int64_t want = first_rows(option, depth);
  for (const SideFill& side : {bids, asks}) {
    // A side holding fewer rows than requested has no more to give, so only a full one can justify
    // a larger request.
    const bool full = requested > 0 && side.rows >= static_cast<std::size_t>(requested);
    if (full && static_cast<std::int64_t>(side.levels) < levels_wanted) {
      want = std::max(want, rows_for_levels(requested, side.levels, levels_wanted));
    }
  }
  want = std::min<std::int64_t>(want, ceiling);
  // A request is never shrunk: a smaller depth keeps the rows already in place.
  if (want <= requested) return std::nullopt;
  return static_cast<std::int32_t>(want);
}

RowsPlanner::RowsPlanner(std::int32_t option, std::int32_t requested, Clock::time_point now)
    : option_(option),
      requested_(requested),
      ceiling_(ceiling_for(option)),
      sent_at_(now),
      settled_at_(now) {}

// Each change restarts the wait: changes at 0 and 200 ms hold requests back until 500 ms.
void RowsPlanner::depth_changed(Clock::time_point now) { settled_at_ = now + kSettle; }

std::optional<std::int32_t> RowsPlanner::next(Clock::time_point now, std::uint64_t depth,
                                              SideFill bids, SideFill asks) const {
  if (waiting_ || now < settled_at_) return std::nullopt;
  return rows_needed(option_, depth, requested_, bids, asks, ceiling_);
}

void RowsPlanner::sent(std::int32_t rows, Clock::time_point now) {
  requested_ = rows;
  waiting_ = true;
  sent_at_ = now;
}

void RowsPlanner::arrived() {
  if (!waiting_) return;
  waiting_ = false;
  // An overdue request also ends here, so its count becomes the fallback for later refusals too.
  accepted_ = requested_;
}

std::optional<std::int32_t> RowsPlanner::refused(int code, std::uint64_t depth) {
  if (!waiting_ || refusal_not_about_rows(code)) return std::nullopt;
  const std::int32_t plain = std::max(
      option_, static_cast<std::int32_t>(std::min<std::int64_t>(capped_depth(depth), ceiling_)));
  const std::int32_t fallback = accepted_ ? *accepted_ : plain;
  // Each fallback must be strictly smaller, which ends the retries: with option 10 and depth 20, a
  // refused first request for 100 falls back to 20, and a refusal of 20 gives none.
  if (fallback >= requested_) return std::nullopt;
  // Lowered for the planner's lifetime, so next() cannot propose the refused count again.
  ceiling_ = fallback;
  return fallback;
}

bool refusal_not_about_rows(int code) {
  // 200: no such contract; 309: too many depth requests; 354: not subscribed; 10092: no deep
  // book permission (also 10089 to 10091, the market data subscription family).
  return code == 200 || code == 309 || code == 354 || (code >= 10089 && code <= 10092);
}

}  // namespace ostrel::gui
