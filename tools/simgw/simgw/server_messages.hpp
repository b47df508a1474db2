#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "book/depth_update.hpp"
#include "ibkr/wire/message_ids.hpp"
#include "simgw/contract_table.hpp"

// Encoders of the gateway's side of the protocol, each laid out for the negotiated server
// version. Every function returns or appends one complete frame (length prefix included).
namespace ostrel::simgw {

namespace server_msg = ibkr::wire::msg_id;

// The gateway's reply to the hello: the negotiated version and the connection time.
std::string connect_ack(int server_version, std::string_view connection_time);

std::string managed_accounts(std::string_view accounts);

std::string next_valid_id(std::int64_t order_id);

// Error or notice for a request id, -1 for the connection. From version 153 the text goes out
// with anything outside ASCII as \uXXXX escapes.
std::string error_message(int server_version, int id, int code, std::string_view text);

// Error 200's text: the gateway knows no such contract.
inline constexpr std::string_view kNoSecurityDefinition =
    "No security definition has been found for the request";

std::string contract_data(int server_version, int req_id, const ContractRecord& record);

std::string contract_data_end(int req_id);

// One depth row. Prices and sizes are fixed-point hundredths (cents, hundredths of a share), so
// the hot path formats them without floating point; trailing zeros are dropped ("187.2", "300").
struct DepthRow {
  book::DepthSide side = book::DepthSide::Bid;
  book::DepthOperation operation = book::DepthOperation::Insert;
  std::int32_t position = 0;
  std::string_view market_maker;
  std::int64_t price = 0;
  std::int64_t size = 0;

  bool operator==(const DepthRow&) const = default;
};

// updateMktDepthL2 (13) and updateMktDepth (12), appended to `out`.
void append_depth_l2(std::string& out, int server_version, int req_id, const DepthRow& row,
                     bool smart_depth);
void append_depth(std::string& out, int req_id, const DepthRow& row);

// tickByTick (99) for the Last (1) and AllLast (2) tick types.
struct TradePrint {
  int tick_type = 2;
  std::int64_t time = 0;  // Unix seconds
  double price = 0.0;
  double size = 0.0;
  int attr_mask = 0;  // bit 0 past limit, bit 1 unreported
  std::string exchange;
  std::string special_conditions;

  bool operator==(const TradePrint&) const = default;
};

std::string tick_by_tick_last(int req_id, const TradePrint& print);

// Text with every character outside ASCII as \uXXXX (UTF-16 units, so characters
// beyond the basic plane become a surrogate pair). Bytes that are not UTF-8 become \ufffd.
std::string escape_non_ascii(std::string_view utf8);

// Fixed-point hundredths as decimal text, trailing zeros dropped: 18725 -> "187.25",
// 18730 -> "187.3", 30000 -> "300".
void append_hundredths(std::string& out, std::int64_t value);

}  // namespace ostrel::simgw
