#pragma once

#include <cstdint>
#include <string>

namespace ostrel::ibkr {

// One trade print as the tape shows it. `time` is the UTC time of day, "HH:MM:SS"; `unix_time`
// the same instant in Unix seconds, for a tape shown in another time zone.
struct TradeUpdate {
  std::string time;
  double price = 0.0;
  std::int64_t size = 0;
  std::string exchange;
  std::int64_t unix_time = 0;

  bool operator==(const TradeUpdate&) const = default;
};

}  // namespace ostrel::ibkr
