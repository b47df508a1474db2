#pragma once

#include <cstdint>
#include <optional>

#include "simgw/random.hpp"
#include "simgw/server_messages.hpp"

namespace ostrel::simgw {

// Time-and-sales prints for one stock: mostly at the best bid or ask of the book they trade
// against, now and then at the midpoint off-exchange; round and odd lots, a fractional size at
// times (only when the client's version can read one), exchange codes and the occasional
// condition code.
class TradeModel {
 public:
  TradeModel(std::uint64_t seed, std::int64_t reference_price, bool fractional_sizes);

  // A print at `unix_time` against the book's best prices in cents. Without both prices the
  // model trades around a quote of its own that walks from the reference price.
  TradePrint next(std::int64_t unix_time, std::optional<std::int64_t> best_bid,
                  std::optional<std::int64_t> best_ask, int tick_type = 2);

 private:
  Random rng_;
  std::int64_t own_bid_;
  bool fractional_sizes_;
};

}  // namespace ostrel::simgw
