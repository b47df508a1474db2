#pragma once

#include <cstdint>
#include <string>

namespace ostrel::ibkr::wire {

// The contract fields our requests send, filled the way the official client fills them: numbers
// 0 and text empty unless set.
struct Contract {
  std::int32_t con_id = 0;
  std::string symbol;
  std::string sec_type;
  std::string last_trade_date_or_contract_month;
  double strike = 0.0;
  std::string right;
  std::string multiplier;
  std::string exchange;
  std::string primary_exchange;
  std::string currency;
  std::string local_symbol;
  std::string trading_class;
  bool include_expired = false;
  std::string sec_id_type;
  std::string sec_id;
  std::string issuer_id;

  bool operator==(const Contract&) const = default;
};

// A stock by symbol alone: "STK" on "SMART" in "USD", everything else unset.
Contract stock_contract(std::string symbol);

}  // namespace ostrel::ibkr::wire
