#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

// Decoded server messages. Decimal sizes are doubles with NaN for "unset".
//
// The high-rate records (MktDepthL2, TickByTickLast) hold std::string_view into the payload
// they were decoded from, so decoding them never allocates. Such a view is valid only as long
// as that payload: copy what you keep before the frame reader's buffer moves on.
namespace ostrel::ibkr::wire {

// The reply to the hello; the only frame without a message id.
struct ServerHello {
  int server_version = 0;
  std::string connection_time;

  bool operator==(const ServerHello&) const = default;
};

// id 4. `id` is the request or order id, -1 for connection-level notices.
struct ErrorMessage {
  int id = 0;
  int code = 0;
  std::string text;
  std::string advanced_order_reject_json;
  std::int64_t error_time_ms = 0;  // server version 194 on only

  bool operator==(const ErrorMessage&) const = default;
};

// id 9. The gateway is ready for requests once this has arrived.
struct NextValidId {
  std::int64_t order_id = 0;

  bool operator==(const NextValidId&) const = default;
};

// id 15, without the empty items a trailing comma leaves.
struct ManagedAccounts {
  std::vector<std::string> accounts;

  bool operator==(const ManagedAccounts&) const = default;
};

struct SecIdPair {
  std::string tag;
  std::string value;

  bool operator==(const SecIdPair&) const = default;
};

struct IneligibilityReason {
  std::string id;
  std::string description;

  bool operator==(const IneligibilityReason&) const = default;
};

// id 10, one contract-details record. Fields absent at the negotiated version stay empty.
struct ContractData {
  int req_id = 0;
  std::string symbol;
  std::string sec_type;
  std::string last_trade_date_or_contract_month;
  std::string last_trade_date;
  double strike = 0.0;
  std::string right;
  std::string exchange;
  std::string currency;
  std::string local_symbol;
  std::string market_name;
  std::string trading_class;
  int con_id = 0;
  double min_tick = 0.0;
  std::string multiplier;
  std::string order_types;
  std::string valid_exchanges;
  int price_magnifier = 0;
  int under_con_id = 0;
  std::string long_name;
  std::string primary_exchange;
  std::string contract_month;
  std::string industry;
  std::string category;
  std::string subcategory;
  std::string time_zone_id;
  std::string trading_hours;
  std::string liquid_hours;
  std::string ev_rule;
  double ev_multiplier = 0.0;
  std::vector<SecIdPair> sec_id_list;
  int agg_group = 0;
  std::string under_symbol;
  std::string under_sec_type;
  std::string market_rule_ids;
  std::string real_expiration_date;
  std::string stock_type;
  double min_size = 0.0;
  double size_increment = 0.0;
  double suggested_size_increment = 0.0;
  std::vector<IneligibilityReason> ineligibility_reasons;

  bool operator==(const ContractData&) const = default;
};

// id 52: every record for req_id has arrived.
struct ContractDataEnd {
  int req_id = 0;

  bool operator==(const ContractDataEnd&) const = default;
};

// id 12, single-exchange depth. Raw protocol values: side 0 = ask, 1 = bid; operation
// 0 = insert, 1 = update, 2 = delete.
struct MktDepth {
  int req_id = 0;
  int position = 0;
  int operation = 0;
  int side = 0;
  double price = 0.0;
  double size = 0.0;

  bool operator==(const MktDepth&) const = default;
};

// id 13, depth with the venue or market maker owning the row.
struct MktDepthL2 {
  int req_id = 0;
  int position = 0;
  std::string_view market_maker;  // into the payload
  int operation = 0;
  int side = 0;
  double price = 0.0;
  double size = 0.0;
  bool is_smart_depth = false;  // server version 146 on only

  bool operator==(const MktDepthL2&) const = default;
};

// id 99 with tick type 1 (Last) or 2 (AllLast).
struct TickByTickLast {
  int req_id = 0;
  int tick_type = 0;
  std::int64_t time = 0;  // Unix seconds, UTC
  double price = 0.0;
  double size = 0.0;
  int attr_mask = 0;                    // bit 0 past limit, bit 1 unreported
  std::string_view exchange;            // into the payload
  std::string_view special_conditions;  // into the payload, kept as is

  bool operator==(const TickByTickLast&) const = default;
};

// id 99 with tick type 3.
struct TickByTickBidAsk {
  int req_id = 0;
  std::int64_t time = 0;
  double bid_price = 0.0;
  double ask_price = 0.0;
  double bid_size = 0.0;
  double ask_size = 0.0;
  int attr_mask = 0;  // bit 0 bid past low, bit 1 ask past high

  bool operator==(const TickByTickBidAsk&) const = default;
};

// id 99 with tick type 4.
struct TickByTickMidPoint {
  int req_id = 0;
  std::int64_t time = 0;
  double mid_point = 0.0;

  bool operator==(const TickByTickMidPoint&) const = default;
};

// A message id we do not read; the caller skips the frame.
struct Unknown {
  int msg_id = 0;

  bool operator==(const Unknown&) const = default;
};

using Message = std::variant<ErrorMessage, NextValidId, ManagedAccounts, ContractData,
                             ContractDataEnd, MktDepth, MktDepthL2, TickByTickLast,
                             TickByTickBidAsk, TickByTickMidPoint, Unknown>;

}  // namespace ostrel::ibkr::wire
