/*
 * Decodes what a client sends: the hello text into a version range, and each later message into
 * one alternative of ClientRequest. Fields have no names on the wire, so each decoder must read or
 * skip them in exact order, and a field that is not wanted still has to be consumed to reach the
 * next. The first field, the message id, picks the decoder; an error in any field it reads ends
 * the decoding and is returned.
 */
#include "simgw/client_requests.hpp"

#include <charconv>

#include "ibkr/wire/message_ids.hpp"
#include "ibkr/wire/versions.hpp"

namespace ostrel::simgw {

namespace ver = ibkr::wire::min_server_ver;
using ibkr::wire::DecodeError;
using ibkr::wire::FieldReader;

namespace {

// Accepts a number only if it fills the whole text: "12a", "+5", an empty text and a value too
// large for int all give nullopt, while "-3" passes.
std::optional<int> parse_int(std::string_view text) {
  int value = 0;
  const auto res = std::from_chars(text.data(), text.data() + text.size(), value);
  if (res.ec != std::errc() || res.ptr != text.data() + text.size()) return std::nullopt;
  return value;
}

// Expands to an early return of the reader's error.
#define SIMGW_READ(var, expr)                            \
  auto var##_r = (expr);                                 \
  if (!var##_r) return std::unexpected(var##_r.error()); \
  auto var = *var##_r

std::expected<ClientRequest, DecodeError> start_api(FieldReader& r) {
  SIMGW_READ(version, r.read_int("version"));
  (void)version;
  SIMGW_READ(client_id, r.read_int("clientId"));
  return StartApi{client_id};
}

// Stops after the symbol; the contract fields behind it are left unread.
std::expected<ClientRequest, DecodeError> contract_details(FieldReader& r) {
  SIMGW_READ(version, r.read_int("version"));
  (void)version;
  SIMGW_READ(req_id, r.read_int("reqId"));
  SIMGW_READ(con_id, r.read_int("conId"));
  (void)con_id;
  SIMGW_READ(symbol, r.read_string("symbol"));
  return ContractDetailsRequest{req_id, std::string(symbol)};
}

// The number of fields depends on the negotiated version v: between symbol and numRows there are
// 9, or 10 from kMktDepthPrimExchange on. A wrong version here would shift every field that
// follows.
std::expected<ClientRequest, DecodeError> mkt_depth(FieldReader& r, int v) {
  SIMGW_READ(version, r.read_int("version"));
  (void)version;
  SIMGW_READ(req_id, r.read_int("reqId"));
  SIMGW_READ(con_id, r.read_int("conId"));
  (void)con_id;
  SIMGW_READ(symbol, r.read_string("symbol"));
  // secType, lastTradeDateOrContractMonth, strike, right, multiplier, exchange
  if (auto s = r.skip(6); !s) return std::unexpected(s.error());
  if (v >= ver::kMktDepthPrimExchange) {
    if (auto s = r.skip(1); !s) return std::unexpected(s.error());
  }
  // currency, localSymbol, tradingClass
  if (auto s = r.skip(3); !s) return std::unexpected(s.error());
  SIMGW_READ(num_rows, r.read_int("numRows"));
  bool smart = false;
  // Below this version the flag is not read, and the request counts as not smart.
  if (v >= ver::kSmartDepth) {
    SIMGW_READ(flag, r.read_bool("isSmartDepth"));
    smart = flag;
  }
  return MktDepthRequest{req_id, std::string(symbol), num_rows, smart};
}

std::expected<ClientRequest, DecodeError> cancel_mkt_depth(FieldReader& r) {
  SIMGW_READ(version, r.read_int("version"));
  (void)version;
  SIMGW_READ(req_id, r.read_int("reqId"));
  return CancelMktDepth{req_id};
}

// Begins with the request id: unlike the market depth request, this message has no version field
// of its own.
std::expected<ClientRequest, DecodeError> tick_by_tick(FieldReader& r) {
  SIMGW_READ(req_id, r.read_int("reqId"));
  SIMGW_READ(con_id, r.read_int("conId"));
  (void)con_id;
  SIMGW_READ(symbol, r.read_string("symbol"));
  // secType .. tradingClass
  if (auto s = r.skip(10); !s) return std::unexpected(s.error());
  SIMGW_READ(tick_type, r.read_string("tickType"));
  return TickByTickRequest{req_id, std::string(symbol), std::string(tick_type)};
}

std::expected<ClientRequest, DecodeError> cancel_tick_by_tick(FieldReader& r) {
  SIMGW_READ(req_id, r.read_int("reqId"));
  return CancelTickByTick{req_id};
}

#undef SIMGW_READ

}  // namespace

// "v100..193 x" gives 100 to 193, "v193" gives 193 to 193, and "v193..100" gives nullopt.
std::optional<HelloRange> parse_hello(std::string_view text) {
  if (const auto blank = text.find(' '); blank != std::string_view::npos) {
    text = text.substr(0, blank);
  }
  // The length test comes first, so text[0] is not read from an empty text; it also turns down a
  // lone "v".
  if (text.size() < 2 || text[0] != 'v') return std::nullopt;
  text.remove_prefix(1);
  const auto dots = text.find("..");
  if (dots == std::string_view::npos) {
    const auto v = parse_int(text);
    if (!v) return std::nullopt;
    return HelloRange{*v, *v};
  }
  const auto lo = parse_int(text.substr(0, dots));
  // Skips both dots. In "v100.." nothing is left, parse_int fails and the hello is refused.
  const auto hi = parse_int(text.substr(dots + 2));
  if (!lo || !hi || *lo > *hi) return std::nullopt;
  return HelloRange{*lo, *hi};
}

std::expected<ClientRequest, DecodeError> decode_request(std::string_view payload,
                                                         int server_version) {
  FieldReader r(payload);
  const auto id = r.read_int("msgId");
  if (!id) return std::unexpected(id.error());
  r.set_msg_id(*id);
  namespace id_of = ibkr::wire::request_id;
  switch (*id) {
    case id_of::kStartApi:
      return start_api(r);
    case id_of::kReqContractData:
      return contract_details(r);
    case id_of::kReqMktDepth:
      return mkt_depth(r, server_version);
    case id_of::kCancelMktDepth:
      return cancel_mkt_depth(r);
    case id_of::kReqTickByTickData:
      return tick_by_tick(r);
    case id_of::kCancelTickByTickData:
      return cancel_tick_by_tick(r);
    default:
      // An unknown id is a success and not an error, so the caller can tell it from a malformed
      // message.
      return OtherRequest{*id};
  }
}

}  // namespace ostrel::simgw
