#include "ibkr/wire/decoders.hpp"

#include <algorithm>
#include <optional>
#include <utility>

#include "ibkr/wire/unicode_escape.hpp"
#include "ibkr/wire/versions.hpp"

namespace ostrel::ibkr::wire {

namespace {

namespace v = min_server_ver;

// Reads straight through a message and keeps the first failure, so a decoder is written as the
// field list it is. After a failure nothing more is read and every read yields a zero value.
class Reader {
 public:
  explicit Reader(std::string_view payload) : r_(payload) {}

  void set_msg_id(int id) { r_.set_msg_id(id); }

  int i32(std::string_view name) { return take(name, &FieldReader::read_int); }
  std::int64_t i64(std::string_view name) { return take(name, &FieldReader::read_long); }
  double f64(std::string_view name) { return take(name, &FieldReader::read_double); }
  double decimal(std::string_view name) { return take(name, &FieldReader::read_decimal); }
  bool flag(std::string_view name) { return take(name, &FieldReader::read_bool); }
  std::string_view view(std::string_view name) { return take(name, &FieldReader::read_string); }
  std::string str(std::string_view name) { return std::string(view(name)); }
  void skip(std::size_t n) {
    if (error_) return;
    if (auto res = r_.skip(n); !res) error_ = std::move(res.error());
  }

  bool failed() const { return error_.has_value(); }
  DecodeError error() && { return std::move(*error_); }

 private:
  template <typename T>
  T take(std::string_view name,
         std::expected<T, DecodeError> (FieldReader::*read)(std::string_view)) {
    if (error_) return T{};
    auto res = (r_.*read)(name);
    if (res) return *res;
    error_ = std::move(res.error());
    return T{};
  }

  FieldReader r_;
  std::optional<DecodeError> error_;
};

template <typename T>
std::expected<Message, DecodeError> finish(Reader& r, T&& record) {
  if (r.failed()) return std::unexpected(std::move(r).error());
  // Built in place: moving a whole Message through a temporary costs more and trips a false
  // maybe-uninitialized warning in g++ 12.
  return std::expected<Message, DecodeError>(
      std::in_place, std::in_place_type<std::remove_cvref_t<T>>, std::forward<T>(record));
}

// A gateway's texts are bounded where they enter, before anything stores, logs or shows them:
// venue and exchange names as short as real ones are, an error text long enough for any real
// one (the depth notice lists every venue of the book).
constexpr std::size_t kMaxNameBytes = 32;
constexpr std::size_t kMaxConditionsBytes = 64;
constexpr std::size_t kMaxErrorTextBytes = 1024;

// The longest prefix of at most `max_bytes` that ends on a UTF-8 character boundary.
std::string_view clip(std::string_view text, std::size_t max_bytes) {
  if (text.size() <= max_bytes) return text;
  std::size_t end = max_bytes;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return text.substr(0, end);
}

// Cut with "…" when over the bound.
std::string bounded(std::string text, std::size_t max_bytes) {
  if (text.size() <= max_bytes) return text;
  text.resize(clip(text, max_bytes).size());
  text += "\u2026";
  return text;
}

std::string maybe_unescape(std::string_view text, int server_version) {
  if (server_version >= v::kEncodeMsgAscii7) return unescape_unicode(text);
  return std::string(text);
}

std::expected<Message, DecodeError> decode_error_message(Reader& r, int sv) {
  ErrorMessage m;
  if (sv < v::kErrorTime) r.skip(1);  // version
  m.id = r.i32("id");
  m.code = r.i32("errorCode");
  // Cut before unescaping too, so a huge text costs no more than a bounded one.
  m.text = bounded(maybe_unescape(clip(r.view("errorString"), 8 * kMaxErrorTextBytes), sv),
                   kMaxErrorTextBytes);
  if (sv >= v::kAdvancedOrderReject)
    m.advanced_order_reject_json = r.str("advancedOrderRejectJson");
  if (sv >= v::kErrorTime) m.error_time_ms = r.i64("errorTime");
  return finish(r, std::move(m));
}

std::expected<Message, DecodeError> decode_next_valid_id(Reader& r) {
  NextValidId m;
  r.skip(1);  // version
  m.order_id = r.i64("orderId");
  return finish(r, m);
}

std::expected<Message, DecodeError> decode_managed_accounts(Reader& r) {
  ManagedAccounts m;
  r.skip(1);  // version
  std::string_view list = r.view("accountsList");
  while (!list.empty()) {
    const std::size_t comma = std::min(list.find(','), list.size());
    if (comma > 0) m.accounts.emplace_back(list.substr(0, comma));
    list.remove_prefix(std::min(comma + 1, list.size()));
  }
  return finish(r, std::move(m));
}

std::expected<Message, DecodeError> decode_contract_data(Reader& r, int sv) {
  ContractData m;
  if (sv < v::kSizeRules) r.skip(1);  // version
  m.req_id = r.i32("reqId");
  m.symbol = r.str("symbol");
  m.sec_type = r.str("secType");
  m.last_trade_date_or_contract_month = r.str("lastTradeDateOrContractMonth");
  if (sv >= v::kLastTradeDate) m.last_trade_date = r.str("lastTradeDate");
  m.strike = r.f64("strike");
  m.right = r.str("right");
  m.exchange = r.str("exchange");
  m.currency = r.str("currency");
  m.local_symbol = r.str("localSymbol");
  m.market_name = r.str("marketName");
  m.trading_class = r.str("tradingClass");
  m.con_id = r.i32("conId");
  m.min_tick = r.f64("minTick");
  if (sv >= v::kMdSizeMultiplier && sv < v::kSizeRules) r.skip(1);  // mdSizeMultiplier
  m.multiplier = r.str("multiplier");
  m.order_types = r.str("orderTypes");
  m.valid_exchanges = r.str("validExchanges");
  m.price_magnifier = r.i32("priceMagnifier");
  m.under_con_id = r.i32("underConId");
  m.long_name = maybe_unescape(r.view("longName"), sv);
  m.primary_exchange = r.str("primaryExchange");
  m.contract_month = r.str("contractMonth");
  m.industry = r.str("industry");
  m.category = r.str("category");
  m.subcategory = r.str("subcategory");
  m.time_zone_id = r.str("timeZoneId");
  m.trading_hours = r.str("tradingHours");
  m.liquid_hours = r.str("liquidHours");
  m.ev_rule = r.str("evRule");
  m.ev_multiplier = r.f64("evMultiplier");
  // Counts come from the wire: each item still has to be read, so a bogus count runs out of
  // fields and fails instead of looping on.
  const int sec_ids = r.i32("secIdListCount");
  for (int i = 0; i < sec_ids && !r.failed(); ++i) {
    SecIdPair pair;
    pair.tag = r.str("secIdTag");
    pair.value = r.str("secIdValue");
    m.sec_id_list.push_back(std::move(pair));
  }
  if (sv >= v::kAggGroup) m.agg_group = r.i32("aggGroup");
  if (sv >= v::kUnderlyingInfo) {
    m.under_symbol = r.str("underSymbol");
    m.under_sec_type = r.str("underSecType");
  }
  if (sv >= v::kMarketRules) m.market_rule_ids = r.str("marketRuleIds");
  if (sv >= v::kRealExpirationDate) m.real_expiration_date = r.str("realExpirationDate");
  if (sv >= v::kStockType) m.stock_type = r.str("stockType");
  if (sv == v::kFractionalSizeSupport) r.skip(1);  // sizeMinTick
  if (sv >= v::kSizeRules) {
    m.min_size = r.decimal("minSize");
    m.size_increment = r.decimal("sizeIncrement");
    m.suggested_size_increment = r.decimal("suggestedSizeIncrement");
  }
  // A fund block would come next; we ask for stocks only, so keep what we have and stop.
  if (sv >= v::kFundDataFields && m.sec_type == "FUND") return finish(r, std::move(m));
  if (sv >= v::kIneligibilityReasons) {
    const int reasons = r.i32("ineligibilityReasonCount");
    for (int i = 0; i < reasons && !r.failed(); ++i) {
      IneligibilityReason reason;
      reason.id = r.str("ineligibilityReasonId");
      reason.description = r.str("ineligibilityReasonDescription");
      m.ineligibility_reasons.push_back(std::move(reason));
    }
  }
  return finish(r, std::move(m));
}

std::expected<Message, DecodeError> decode_contract_data_end(Reader& r) {
  ContractDataEnd m;
  r.skip(1);  // version
  m.req_id = r.i32("reqId");
  return finish(r, m);
}

std::expected<Message, DecodeError> decode_mkt_depth(Reader& r) {
  MktDepth m;
  r.skip(1);  // version
  m.req_id = r.i32("reqId");
  m.position = r.i32("position");
  m.operation = r.i32("operation");
  m.side = r.i32("side");
  m.price = r.f64("price");
  m.size = r.decimal("size");
  return finish(r, m);
}

std::expected<Message, DecodeError> decode_mkt_depth_l2(Reader& r, int sv) {
  MktDepthL2 m;
  r.skip(1);  // version
  m.req_id = r.i32("reqId");
  m.position = r.i32("position");
  m.market_maker = clip(r.view("marketMaker"), kMaxNameBytes);
  m.operation = r.i32("operation");
  m.side = r.i32("side");
  m.price = r.f64("price");
  m.size = r.decimal("size");
  if (sv >= v::kSmartDepth) m.is_smart_depth = r.flag("isSmartDepth");
  return finish(r, m);
}

std::expected<Message, DecodeError> decode_tick_by_tick(Reader& r) {
  const int req_id = r.i32("reqId");
  const int tick_type = r.i32("tickType");
  const std::int64_t time = r.i64("time");
  switch (tick_type) {
    case 1:
    case 2: {
      TickByTickLast m;
      m.req_id = req_id;
      m.tick_type = tick_type;
      m.time = time;
      m.price = r.f64("price");
      m.size = r.decimal("size");
      m.attr_mask = r.i32("attrMask");
      m.exchange = clip(r.view("exchange"), kMaxNameBytes);
      m.special_conditions = clip(r.view("specialConditions"), kMaxConditionsBytes);
      return finish(r, m);
    }
    case 3: {
      TickByTickBidAsk m;
      m.req_id = req_id;
      m.time = time;
      m.bid_price = r.f64("bidPrice");
      m.ask_price = r.f64("askPrice");
      m.bid_size = r.decimal("bidSize");
      m.ask_size = r.decimal("askSize");
      m.attr_mask = r.i32("attrMask");
      return finish(r, m);
    }
    case 4: {
      TickByTickMidPoint m;
      m.req_id = req_id;
      m.time = time;
      m.mid_point = r.f64("midPoint");
      return finish(r, m);
    }
    default:
      if (r.failed()) return std::unexpected(std::move(r).error());
      // Type 0 ("none") and anything newer: the fields after it are unknown too.
      constexpr int kTickTypeField = 2;
      return std::unexpected(DecodeError{msg_id::kTickByTick, kTickTypeField, "tickType",
                                         "unknown tick type " + std::to_string(tick_type)});
  }
}

}  // namespace

std::expected<ServerHello, DecodeError> decode_server_hello(std::string_view payload) {
  FieldReader r(payload);
  auto version = r.read_int("serverVersion");
  if (!version) return std::unexpected(std::move(version.error()));
  ServerHello hello{.server_version = *version, .connection_time = {}};
  // Servers before version 20 sent no time; ours never are, but the time is opaque anyway.
  if (!r.at_end()) {
    auto time = r.read_string("connectionTime");
    if (!time) return std::unexpected(std::move(time.error()));
    hello.connection_time = std::string(*time);
  }
  return hello;
}

std::expected<Message, DecodeError> decode(std::string_view payload, int server_version) {
  FieldReader head(payload);
  if (payload.empty() || payload.front() == '\0') {
    return std::unexpected(head.error("msgId", "missing"));
  }
  auto id = head.read_int("msgId");
  if (!id) return std::unexpected(std::move(id.error()));

  Reader r(payload);
  r.skip(1);
  r.set_msg_id(*id);
  switch (*id) {
    case msg_id::kErrorMessage:
      return decode_error_message(r, server_version);
    case msg_id::kNextValidId:
      return decode_next_valid_id(r);
    case msg_id::kContractData:
      return decode_contract_data(r, server_version);
    case msg_id::kMktDepth:
      return decode_mkt_depth(r);
    case msg_id::kMktDepthL2:
      return decode_mkt_depth_l2(r, server_version);
    case msg_id::kManagedAccounts:
      return decode_managed_accounts(r);
    case msg_id::kContractDataEnd:
      return decode_contract_data_end(r);
    case msg_id::kTickByTick:
      return decode_tick_by_tick(r);
    default:
      return Unknown{*id};
  }
}

}  // namespace ostrel::ibkr::wire
