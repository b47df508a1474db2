#pragma once

#include "book/aggregated_level.hpp"
#include "ibkr/trade_update.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace ostrel::gui {

struct CompanyInfoPayload {
  std::string long_name;
  std::string industry;
  std::string category;

  bool operator==(const CompanyInfoPayload&) const = default;
};

struct StatePayload {
  std::optional<std::string> symbol;
  bool connected = false;
  std::uint64_t depth = 0;
  std::int32_t ibkr_rows = 0;
  std::optional<CompanyInfoPayload> company_info;
};

struct ConnectionStatusPayload {
  bool connected = false;
  std::optional<std::string> symbol;
  std::int32_t ibkr_rows = 0;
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
};

// Each payload as one JSON object: keys in their fixed order, null for an absent optional,
// "ibkr_rows" as the unsigned 32-bit number with the same bits.
std::string to_json(const CompanyInfoPayload& p);
std::string to_json(const StatePayload& p);
std::string to_json(const ConnectionStatusPayload& p);
std::string to_json(const DepthUpdatePayload& p);
std::string to_json(const ibkr::TradeUpdate& p);

}  // namespace ostrel::gui
