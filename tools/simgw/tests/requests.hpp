#pragma once

#include <optional>
#include <string>
#include <variant>

#include "ibkr/wire/encoders.hpp"
#include "ibkr/wire/messages.hpp"
#include "simgw/options.hpp"
#include "test_client.hpp"

// The client's requests as the server tests send them, and a typed look at what comes back.
namespace ostrel::simgw::testing {

inline constexpr int kDepthReq = 1002;
inline constexpr int kTradeReq = 1003;

// Streams quick enough for a test to see plenty in a fraction of a second.
inline Options fast(Options o = {}) {
  o.rate = 2000;
  o.trade_rate = 200;
  return o;
}

template <typename T>
const T* as(const std::optional<ibkr::wire::Message>& m) {
  return m ? std::get_if<T>(&*m) : nullptr;
}

inline std::string req_depth(const TestClient& c, int rows = 10, bool smart = true,
                             std::string symbol = "IBM") {
  return *ibkr::wire::req_mkt_depth(c.version(), kDepthReq,
                                    ibkr::wire::stock_contract(std::move(symbol)), rows, smart);
}

inline std::string req_trades(const TestClient& c, std::string symbol = "IBM") {
  return *ibkr::wire::req_tick_by_tick(
      c.version(), kTradeReq, ibkr::wire::stock_contract(std::move(symbol)), "AllLast", 0, false);
}

inline std::string req_details(const TestClient& c, int req_id, std::string symbol) {
  return *ibkr::wire::req_contract_details(c.version(), req_id,
                                           ibkr::wire::stock_contract(std::move(symbol)));
}

}  // namespace ostrel::simgw::testing
