#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "ibkr/wire/contract.hpp"

namespace ostrel::ibkr::wire {

struct EncodeError {
  std::string text;
};

// Each encoder returns the complete framed bytes of one request, laid out for the negotiated
// server version. Requests that carry a contract refuse text the gateway should not get: a NUL
// would split a field and shift every later one, and the gateway expects printable ASCII only.

// startApi (71).
std::string start_api(int server_version, int client_id);

// reqContractDetails (9).
std::expected<std::string, EncodeError> req_contract_details(int server_version, int req_id,
                                                             const Contract& contract);

// reqMktDepth (10) with no depth options. Smart depth needs server version 146.
std::expected<std::string, EncodeError> req_mkt_depth(int server_version, int req_id,
                                                      const Contract& contract, int num_rows,
                                                      bool smart_depth = true);

// cancelMktDepth (11). Pass the same smart_depth as in the request.
std::expected<std::string, EncodeError> cancel_mkt_depth(int server_version, int req_id,
                                                         bool smart_depth);

// reqTickByTickData (97): tick_type "Last", "AllLast", "BidAsk" or "MidPoint". Needs server
// version 137; number_of_ticks and ignore_size need 140 unless left at 0 and false.
std::expected<std::string, EncodeError> req_tick_by_tick(int server_version, int req_id,
                                                         const Contract& contract,
                                                         std::string_view tick_type,
                                                         int number_of_ticks, bool ignore_size);

// cancelTickByTickData (98).
std::expected<std::string, EncodeError> cancel_tick_by_tick(int server_version, int req_id);

}  // namespace ostrel::ibkr::wire
