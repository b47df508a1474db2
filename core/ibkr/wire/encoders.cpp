/*
 * Builds the payloads of the requests sent to the gateway, each a run of fields whose order and
 * presence depend on the negotiated server version. A request that carries text or needs a minimum
 * version is checked before its first field is written, so a refusal yields an EncodeError and
 * never a partial message. Fields carry no names on the wire: adding, dropping or moving one
 * shifts the meaning of those after it. No state is kept between calls; the caller supplies the
 * server version and request id each time.
 */
#include "ibkr/wire/encoders.hpp"

#include <array>
#include <utility>

#include "ibkr/wire/field_writer.hpp"
#include "ibkr/wire/message_ids.hpp"
#include "ibkr/wire/versions.hpp"

namespace ostrel::ibkr::wire {

namespace {

namespace v = min_server_ver;

using namespace request_id;

// Empty text passes, which lets unset contract fields through. A NUL is refused along with the
// other control characters, as it would end the field early and shift the rest.
bool is_printable_ascii(std::string_view text) {
  for (const char c : text) {
    // Bytes from 0x80 up fail either way: as a signed char they are negative and below 0x20, as an
    // unsigned one above 0x7E.
    if (c < 0x20 || c > 0x7E) return false;
  }
  return true;
}

std::expected<void, EncodeError> check_text(std::string_view name, std::string_view text) {
  if (is_printable_ascii(text)) return {};
  return std::unexpected(EncodeError{"invalid " + std::string(name) +
                                     ": only printable ASCII characters can be sent"});
}

// Checks the contract's text fields in the order listed and reports the first bad one. The whole
// list is checked whatever the request sends: a bad issuerId refuses a depth request too, though
// that one has no such field. A new text field in Contract needs an entry here and a larger array
// size.
std::expected<void, EncodeError> check_contract(const Contract& c) {
  // Pointers avoid copying the strings; they are good only while `c` lives, which covers this
  // call.
  const std::array<std::pair<std::string_view, const std::string*>, 13> fields{{
      {"symbol", &c.symbol},
      {"secType", &c.sec_type},
      {"lastTradeDateOrContractMonth", &c.last_trade_date_or_contract_month},
      {"right", &c.right},
      {"multiplier", &c.multiplier},
      {"exchange", &c.exchange},
      {"primaryExchange", &c.primary_exchange},
      {"currency", &c.currency},
      {"localSymbol", &c.local_symbol},
      {"tradingClass", &c.trading_class},
      {"secIdType", &c.sec_id_type},
      {"secId", &c.sec_id},
      {"issuerId", &c.issuer_id},
  }};
  for (const auto& [name, text] : fields) {
    if (auto ok = check_text(name, *text); !ok) return ok;
  }
  return {};
}

EncodeError too_old(int server_version, std::string_view what, int minimum) {
  return EncodeError{"TWS/Gateway server version " + std::to_string(server_version) +
                     " is too old for " + std::string(what) + " (minimum " +
                     std::to_string(minimum) + ")"};
}

}  // namespace

// Sends integers and an empty field only, so there is no text to check and no error to return.
std::string start_api(int server_version, int client_id) {
  constexpr int kVersion = 2;
  FieldWriter w;
  w.add_int(kStartApi).add_int(kVersion).add_int(client_id);
  if (server_version >= v::kOptionalCapabilities) w.add_empty();
  return w.finish();
}

// Older servers get a shorter message instead of a refusal: each field newer than the server is
// left out, even when the contract sets it.
std::expected<std::string, EncodeError> req_contract_details(int server_version, int req_id,
                                                             const Contract& c) {
  if (auto ok = check_contract(c); !ok) return std::unexpected(std::move(ok.error()));
  constexpr int kVersion = 8;
  FieldWriter w;
  w.add_int(kReqContractData).add_int(kVersion);
  if (server_version >= v::kContractDataChain) w.add_int(req_id);
  if (server_version >= v::kContractConId) w.add_int(c.con_id);
  w.add_string(c.symbol)
      .add_string(c.sec_type)
      .add_string(c.last_trade_date_or_contract_month)
      .add_double(c.strike)
      .add_string(c.right);
  if (server_version >= v::kMultiplier) w.add_string(c.multiplier);
  // The primary exchange travels in one of three ways. With exchange "SMART" and primary "ARCA", a
  // server from kPrimaryExch on gets two fields, one from kLinking on gets the single field
  // "SMART:ARCA", and an older one gets "SMART" alone.
  if (server_version >= v::kPrimaryExch) {
    w.add_string(c.exchange).add_string(c.primary_exchange);
  } else if (server_version >= v::kLinking && !c.primary_exchange.empty() &&
             (c.exchange == "BEST" || c.exchange == "SMART")) {
    w.add_string(c.exchange + ":" + c.primary_exchange);
  } else {
    w.add_string(c.exchange);
  }
  w.add_string(c.currency).add_string(c.local_symbol);
  if (server_version >= v::kTradingClass) w.add_string(c.trading_class);
  if (server_version >= v::kIncludeExpired) w.add_bool(c.include_expired);
  if (server_version >= v::kSecIdType) w.add_string(c.sec_id_type).add_string(c.sec_id);
  if (server_version >= v::kBondIssuerId) w.add_string(c.issuer_id);
  return w.finish();
}

std::expected<std::string, EncodeError> req_mkt_depth(int server_version, int req_id,
                                                      const Contract& c, int num_rows,
                                                      bool smart_depth) {
  // Refused rather than sent without the flag, which would quietly ask for a different kind of
  // book. With smart_depth false an older server is fine, and the flag is just left out below.
  if (smart_depth && server_version < v::kSmartDepth) {
    return std::unexpected(too_old(server_version, "smart depth", v::kSmartDepth));
  }
  if (auto ok = check_contract(c); !ok) return std::unexpected(std::move(ok.error()));
  constexpr int kVersion = 5;
  FieldWriter w;
  w.add_int(kReqMktDepth).add_int(kVersion).add_int(req_id);
  // con_id and trading_class share one version gate in this request, though they sit far apart in
  // it.
  if (server_version >= v::kTradingClass) w.add_int(c.con_id);
  w.add_string(c.symbol)
      .add_string(c.sec_type)
      .add_string(c.last_trade_date_or_contract_month)
      .add_double(c.strike)
      .add_string(c.right)
      .add_string(c.multiplier)
      .add_string(c.exchange);
  if (server_version >= v::kMktDepthPrimExchange) w.add_string(c.primary_exchange);
  w.add_string(c.currency).add_string(c.local_symbol);
  if (server_version >= v::kTradingClass) w.add_string(c.trading_class);
  w.add_int(num_rows);
  if (server_version >= v::kSmartDepth) w.add_bool(smart_depth);
  if (server_version >= v::kLinking) w.add_empty();  // mktDepthOptions: none
  return w.finish();
}

// The flag goes out with the cancel as well as the request, so the caller has to keep it together
// with req_id.
std::expected<std::string, EncodeError> cancel_mkt_depth(int server_version, int req_id,
                                                         bool smart_depth) {
  if (smart_depth && server_version < v::kSmartDepth) {
    return std::unexpected(too_old(server_version, "smart depth", v::kSmartDepth));
  }
  constexpr int kVersion = 1;
  FieldWriter w;
  w.add_int(kCancelMktDepth).add_int(kVersion).add_int(req_id);
  if (server_version >= v::kSmartDepth) w.add_bool(smart_depth);
  return w.finish();
}

std::expected<std::string, EncodeError> req_tick_by_tick(int server_version, int req_id,
                                                         const Contract& c,
                                                         std::string_view tick_type,
                                                         int number_of_ticks, bool ignore_size) {
  if (server_version < v::kTickByTick) {
    return std::unexpected(too_old(server_version, "tick-by-tick data", v::kTickByTick));
  }
  // Only values other than 0 and false need the newer server. With the defaults an older one is
  // still served, and the two fields are left out at the end.
  if ((number_of_ticks != 0 || ignore_size) && server_version < v::kTickByTickIgnoreSize) {
    return std::unexpected(too_old(server_version, "tick-by-tick numberOfTicks and ignoreSize",
                                   v::kTickByTickIgnoreSize));
  }
  if (auto ok = check_contract(c); !ok) return std::unexpected(std::move(ok.error()));
  // Looks at the characters only: an unknown but printable tick type is sent as it is.
  if (auto ok = check_text("tickType", tick_type); !ok) {
    return std::unexpected(std::move(ok.error()));
  }
  FieldWriter w;
  // Unlike the depth and contract requests, this one has no version number after its id, and its
  // contract fields need no gates of their own once the check for kTickByTick has passed.
  w.add_int(kReqTickByTickData)
      .add_int(req_id)
      .add_int(c.con_id)
      .add_string(c.symbol)
      .add_string(c.sec_type)
      .add_string(c.last_trade_date_or_contract_month)
      .add_double(c.strike)
      .add_string(c.right)
      .add_string(c.multiplier)
      .add_string(c.exchange)
      .add_string(c.primary_exchange)
      .add_string(c.currency)
      .add_string(c.local_symbol)
      .add_string(c.trading_class)
      .add_string(tick_type);
  if (server_version >= v::kTickByTickIgnoreSize) {
    w.add_int(number_of_ticks).add_bool(ignore_size);
  }
  return w.finish();
}

std::expected<std::string, EncodeError> cancel_tick_by_tick(int server_version, int req_id) {
  if (server_version < v::kTickByTick) {
    return std::unexpected(too_old(server_version, "tick-by-tick data", v::kTickByTick));
  }
  FieldWriter w;
  w.add_int(kCancelTickByTickData).add_int(req_id);
  return w.finish();
}

}  // namespace ostrel::ibkr::wire
