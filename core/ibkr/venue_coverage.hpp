#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ostrel::ibkr {

// Which venues a SMART depth subscription sees: those with depth, those with their top of book
// only, and those the account lacks the permissions for. The gateway says so in notice 2152.
struct VenueCoverage {
  std::vector<std::string> depth;
  std::vector<std::string> top;
  std::vector<std::string> missing;

  bool operator==(const VenueCoverage&) const = default;
};

inline constexpr int kVenueCoverageNotice = 2152;

// Reads a text of the form "Exchanges - Depth: IEX; ARCA; Top: AMEX; Need additional market data
// permissions - Depth: NSDQ". Names are separated by ';' or ','; any part may be missing and an
// unknown part is skipped. A name that is not a plain venue code is dropped. Nothing when no
// known part is found.
std::optional<VenueCoverage> parse_venue_coverage(std::string_view text);

}  // namespace ostrel::ibkr
