/*
 * Generates one plausible trade per call from a seeded random source, so the same seed and inputs
 * give the same trades. next() settles a bid and ask in cents, then draws the venue and price, the
 * size, and finally the condition and attribute flags. The order of the draws matters: adding or
 * moving one changes every later trade of the stream.
 */
#include "simgw/trade_model.hpp"

#include <algorithm>
#include <array>
#include <string_view>

namespace ostrel::simgw {

namespace {

constexpr std::array<std::string_view, 11> kLitExchanges{
    "NASDAQ", "NYSE", "ARCA", "BATS", "EDGX", "IEX", "MEMX", "BYX", "EDGEA", "PEARL", "AMEX"};

}  // namespace

TradeModel::TradeModel(std::uint64_t seed, std::int64_t reference_price, bool fractional_sizes)
    : rng_(seed),
      own_bid_(std::max<std::int64_t>(reference_price, 10)),
      fractional_sizes_(fractional_sizes) {}

TradePrint TradeModel::next(std::int64_t unix_time, std::optional<std::int64_t> best_bid,
                            std::optional<std::int64_t> best_ask, int tick_type) {
  // A quote with one side missing is replaced as a whole. The substitute bid moves a cent in about
  // 30% of calls, never below 10 cents, and the ask sits one cent above it.
  if (!best_bid || !best_ask) {
    if (rng_.chance(0.3))
      own_bid_ = std::max<std::int64_t>(own_bid_ + (rng_.chance(0.5) ? 1 : -1), 10);
    best_bid = own_bid_;
    best_ask = own_bid_ + 1;
  }
  TradePrint p;
  p.tick_type = tick_type;
  p.time = unix_time;

  const double u = rng_.uniform();
  if (u < 0.12) {
    // Off-exchange, often at the midpoint (a half cent when the spread is odd).
    p.exchange = rng_.chance(0.3) ? "DRCTEDGE" : "FINRA";
    // The sum is divided by 200 to halve it and turn cents into dollars: 18725 and 18726 give
    // 187.255.
    p.price = static_cast<double>(*best_bid + *best_ask) / 200.0;
  } else {
    p.exchange = kLitExchanges[static_cast<std::size_t>(rng_.between(0, kLitExchanges.size() - 1))];
    // The remaining 88% splits evenly, 0.12 to 0.56 at the bid and 0.56 to 1 at the ask.
    p.price = static_cast<double>(u < 0.56 ? *best_bid : *best_ask) / 100.0;
  }

  const double s = rng_.uniform();
  bool odd_lot = false;
  if (fractional_sizes_ && s < 0.05) {
    p.size = static_cast<double>(rng_.between(1, 199)) / 4.0;  // quarter shares
    odd_lot = p.size < 100.0;
  } else if (s < 0.45) {
    p.size = static_cast<double>(rng_.between(1, 99));
    odd_lot = true;
  } else {
    p.size =
        static_cast<double>(100 * (rng_.chance(0.1) ? rng_.between(10, 50) : rng_.between(1, 9)));
  }

  // The size is raised to 100 instead of skipping the trade, so each call still yields one print
  // and the caller's pacing holds.
  if (odd_lot && tick_type == 1) {
    // The filtered stream leaves odd lots out.
    p.size = 100.0;
    odd_lot = false;
  }
  if (odd_lot) {
    p.special_conditions = " I";
  } else if (rng_.chance(0.04)) {
    p.special_conditions = "F";  // intermarket sweep
  } else if (rng_.chance(0.02)) {
    p.special_conditions = "T";  // outside regular hours
  }
  if (p.exchange == "FINRA" && rng_.chance(0.1)) p.attr_mask = 2;  // unreported
  return p;
}

}  // namespace ostrel::simgw
