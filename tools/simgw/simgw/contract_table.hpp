#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "simgw/options.hpp"

namespace ostrel::simgw {

// One contract-details record as the gateway sends it. Decimal quantities are kept as the text
// that goes on the wire.
struct ContractRecord {
  std::string symbol;
  std::string sec_type = "STK";
  std::string last_trade_date_or_contract_month;
  std::string last_trade_date;
  double strike = 0.0;
  std::string right;
  std::string exchange = "SMART";
  std::string currency = "USD";
  std::string local_symbol;
  std::string market_name;
  std::string trading_class;
  std::int64_t con_id = 0;
  double min_tick = 0.01;
  int md_size_multiplier = 1;
  std::string multiplier;
  std::string order_types;
  std::string valid_exchanges;
  int price_magnifier = 1;
  std::int64_t under_con_id = 0;
  std::string long_name;  // UTF-8; escaped on the wire where the version asks for it
  std::string primary_exchange;
  std::string contract_month;
  std::string industry;
  std::string category;
  std::string subcategory;
  std::string time_zone_id = "US/Eastern";
  std::string trading_hours;
  std::string liquid_hours;
  std::string ev_rule;
  double ev_multiplier = 0.0;
  std::vector<std::pair<std::string, std::string>> sec_ids;
  int agg_group = 1;
  std::string under_symbol;
  std::string under_sec_type;
  std::string market_rule_ids;
  std::string real_expiration_date;
  std::string stock_type = "COMMON";
  std::string size_min_tick = "0.0001";
  std::string min_size = "0.0001";
  std::string size_increment = "0.0001";
  std::string suggested_size_increment = "100";
  std::vector<std::pair<std::string, std::string>> ineligibility_reasons;
};

// Symbols with a scripted answer instead of records.
inline constexpr std::string_view kNoSuchSymbol = "NOSUCH";  // error 200, no end marker
inline constexpr std::string_view kMultiSymbol = "MULTI";    // two records
inline constexpr std::string_view kEmptySymbol = "EMPTY";    // only the end marker

// The records for a symbol: the built-in entry for well-known stocks, a generic plausible one
// for anything else, two for MULTI, none for EMPTY and NOSUCH. `yyyymmdd` dates the trading
// hours (today and the next day).
std::vector<ContractRecord> lookup_contracts(std::string_view symbol, std::string_view yyyymmdd,
                                             std::string_view next_yyyymmdd);

// Replaces the record's company texts for --texts. Control: a long name with a raw newline, a
// colour escape sequence, a right-to-left override (sent as \u202e from version 153) and the
// six characters \u000a the way the gateway escapes a newline; an industry and a category with
// control characters too. Long: an 8 MiB long name.
void apply_company_texts(ContractRecord& record, CompanyTexts texts);

// The id -1 notice sent after the farm notices under --texts control, with a newline and escape
// sequences in its text.
inline constexpr int kControlNoticeCode = 2119;
inline constexpr std::string_view kControlNoticeText =
    "Market data farm is connecting:usfarm\n\x1b[2J\x1b[31mREAD ME\x1b[0m\r\x07";

// Where the simulated market trades the symbol, in cents.
std::int64_t reference_price_cents(std::string_view symbol);

}  // namespace ostrel::simgw
