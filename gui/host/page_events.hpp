#pragma once

#include <string_view>

// The names of the events the host sends the page; the page listens for the same names.
namespace ostrel::gui::page_events {

inline constexpr std::string_view kConnectionStatus = "connection-status";
inline constexpr std::string_view kCompanyInfo = "company-info";
// With --record: a change of the recording between two statuses (a gap, a failure).
inline constexpr std::string_view kRecordingStatus = "recording-status";
// Of one feed: dropped unless that feed is still the one shown when they are delivered.
inline constexpr std::string_view kDepthUpdate = "depth-update";
inline constexpr std::string_view kTradeUpdate = "trade-update";
inline constexpr std::string_view kVenueCoverage = "venue-coverage";
inline constexpr std::string_view kTapeEnded = "tape-ended";

}  // namespace ostrel::gui::page_events
