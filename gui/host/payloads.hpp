#pragma once

#include "book/aggregated_level.hpp"
#include "book/print_side.hpp"
#include "ibkr/trade_update.hpp"
#include "ibkr/venue_coverage.hpp"
#include "page_protocol.hpp"
#include "record/recorder.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace ostrel::gui {

struct CompanyInfoPayload {
  std::string long_name;
  std::string industry;
  std::string category;
  // The contract's price increment; none when the gateway gave no usable one.
  std::optional<double> min_tick;

  bool operator==(const CompanyInfoPayload&) const = default;
};

// FeedState, what the feed is doing as the page shows it, is the protocol's (page_protocol.hpp).
const char* to_text(FeedState state);

struct ConnectionStatusPayload {
  bool connected = false;
  std::optional<std::string> symbol;
  std::int32_t ibkr_rows = 0;
  // The feed this status belongs to; the page starts afresh when it changes.
  std::uint64_t feed = 0;
  FeedState state = FeedState::Disconnected;
  // Why the last connect or feed failed; kept until the next connect.
  std::optional<std::string> reason;
  // While reconnecting: seconds until the next try, and its number.
  std::optional<std::uint32_t> retry_in;
  std::optional<std::uint32_t> attempt;
  // With --record: the recording's state ("recording", last of all); null without it.
  std::optional<record::RecorderStatus> recording;
};

// One print as the tape gets it: the print, who started it, and the volume of each side since
// the feed started (the page's volume delta stays right when a flood drops prints on the way).
struct TradePayload {
  ibkr::TradeUpdate trade;
  book::PrintSide side = book::PrintSide::Unknown;
  book::SideVolumes volumes;
  // The print's number on the tape of this symbol: a page that restores the tape from the state
  // skips the prints it already holds.
  std::uint64_t seq = 0;
};

struct StatePayload {
  std::optional<std::string> symbol;
  bool connected = false;
  std::uint64_t depth = 0;
  std::int32_t ibkr_rows = 0;
  std::optional<CompanyInfoPayload> company_info;
  // The last status sent, for a page that loads later: its "feed", "state", "reason",
  // "retry_in" and "attempt" follow the keys above.
  ConnectionStatusPayload status;
  // The running feed's venues ("venue_coverage"), null before the gateway named them.
  std::optional<ibkr::VenueCoverage> venue_coverage;
  // Why the running feed's tape stopped while its book goes on ("tape_end", last of all); null
  // while prints may come.
  std::optional<std::string> tape_end;
  // With --record: the recording's state ("recording", after "tape_end"); null without it.
  std::optional<record::RecorderStatus> recording;
  // The tape as the page draws it, oldest first ("tape", last of all): each print as its
  // "trade-update" carried it.
  std::vector<TradePayload> tape;
};

// The tape of feed stopped for good: the gateway refused its prints.
struct TapeEndPayload {
  std::string reason;
};

struct DepthUpdatePayload {
  std::vector<book::AggregatedLevel> bids;
  std::vector<book::AggregatedLevel> asks;
  std::optional<double> spread;
  std::optional<double> best_bid;
  std::optional<double> best_ask;
  std::uint64_t update_count = 0;
  double pressure = 1.0;
  std::optional<double> pressure_z;
  double cumulative_delta = 0.0;
  std::uint32_t upticks = 0;
  std::uint32_t downticks = 0;
  // Depth resets (error 317) since the connect.
  std::uint64_t resets = 0;
};


// Each payload as one JSON object: keys in the order gui/protocol/page_protocol.json declares
// them, null for an absent optional, "ibkr_rows" as the unsigned 32-bit number with the same bits.
std::string to_json(const CompanyInfoPayload& p);
std::string to_json(const StatePayload& p);
std::string to_json(const ConnectionStatusPayload& p);
std::string to_json(const DepthUpdatePayload& p);
// The print's keys, then "side", "buy_volume", "sell_volume", "mid_volume", "seq".
std::string to_json(const TradePayload& p);
std::string to_json(const TapeEndPayload& p);
// {"file": ..., "active": ..., "frames_lost": <count>, "error": ...}: the "recording-status"
// event and the "recording" key of the state and the status.
std::string to_json(const record::RecorderStatus& p);
// {"depth": [...], "top": [...], "missing": [...]}
std::string to_json(const ibkr::VenueCoverage& p);

}  // namespace ostrel::gui
