/*
 * Builds a stock contract around the symbol it takes over, leaving con_id at 0.
 */
#include "ibkr/wire/contract.hpp"

#include <utility>

namespace ostrel::ibkr::wire {

Contract stock_contract(std::string symbol) {
  Contract c;
  c.symbol = std::move(symbol);
  c.sec_type = "STK";
  c.exchange = "SMART";
  c.currency = "USD";
  return c;
}

}  // namespace ostrel::ibkr::wire
