/*
 * Encodes the messages the simulated gateway sends, as length-prefixed frames of NUL-terminated
 * text fields. Most are built with FieldWriter and returned as a string; depth rows are written
 * into a local buffer and appended to the caller's output, so that many can be gathered in one
 * string. A client tells fields apart by position alone, so their order and the server version
 * checks around them must match what the client expects at the agreed version: one field too many
 * or too few shifts all that follow.
 */
#include "simgw/server_messages.hpp"

#include <charconv>
#include <cstring>

#include "ibkr/wire/field_writer.hpp"
#include "ibkr/wire/frame.hpp"
#include "ibkr/wire/versions.hpp"
#include "logging/utf8.hpp"

namespace ostrel::simgw {

namespace ver = ibkr::wire::min_server_ver;
using ibkr::wire::FieldWriter;

namespace {

// The gateway numbers sides 0 = ask, 1 = bid.
char wire_side(book::DepthSide side) { return side == book::DepthSide::Bid ? '1' : '0'; }

// The enum's numeric value is the wire digit, so the enumerators must keep their values and stay
// within 0 to 9.
char wire_operation(book::DepthOperation op) {
  return static_cast<char>('0' + static_cast<int>(op));
}

void append_escape(std::string& out, std::uint32_t unit) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += "\\u";
  for (int shift = 12; shift >= 0; shift -= 4) out.push_back(kHex[(unit >> shift) & 0xF]);
}

}  // namespace

std::string escape_non_ascii(std::string_view utf8) {
  std::string out;
  out.reserve(utf8.size());
  std::size_t i = 0;
  while (i < utf8.size()) {
    const auto lead = static_cast<unsigned char>(utf8[i]);
    if (lead < 0x80) {
      out.push_back(static_cast<char>(lead));
      ++i;
      continue;
    }
    char32_t cp = 0;
    const std::size_t len = logging::decode_utf8(utf8, i, cp);
    // A length of 0 marks a byte that starts no valid sequence. It becomes the replacement
    // character, and only that byte is skipped, so decoding picks up again at the next one.
    if (len == 0) {
      append_escape(out, 0xFFFD);
      ++i;
      continue;
    }
    if (cp > 0xFFFF) {
      cp -= 0x10000;
      append_escape(out, 0xD800 + (cp >> 10));
      append_escape(out, 0xDC00 + (cp & 0x3FF));
    } else {
      append_escape(out, cp);
    }
    i += len;
  }
  return out;
}

std::string connect_ack(int server_version, std::string_view connection_time) {
  return FieldWriter().add_int(server_version).add_string(connection_time).finish();
}

std::string managed_accounts(std::string_view accounts) {
  return FieldWriter()
      .add_int(server_msg::kManagedAccounts)
      .add_int(1)
      .add_string(accounts)
      .finish();
}

std::string next_valid_id(std::int64_t order_id) {
  return FieldWriter().add_int(server_msg::kNextValidId).add_int(1).add_int(order_id).finish();
}

std::string error_message(int server_version, int id, int code, std::string_view text) {
  FieldWriter w;
  w.add_int(server_msg::kErrorMessage).add_int(2).add_int(id).add_int(code);
  if (server_version >= ver::kEncodeMsgAscii7) {
    w.add_string(escape_non_ascii(text));
  } else {
    w.add_string(text);
  }
  // Newer clients read one more field after the text; it is sent empty.
  if (server_version >= ver::kAdvancedOrderReject) w.add_empty();
  return w.finish();
}

// `v` is the server version, and each check on it adds or drops fields for that version.
std::string contract_data(int v, int req_id, const ContractRecord& r) {
  FieldWriter w;
  w.add_int(server_msg::kContractData);
  if (v < ver::kSizeRules) w.add_int(8);
  w.add_int(req_id)
      .add_string(r.symbol)
      .add_string(r.sec_type)
      .add_string(r.last_trade_date_or_contract_month);
  if (v >= ver::kLastTradeDate) w.add_string(r.last_trade_date);
  w.add_double(r.strike)
      .add_string(r.right)
      .add_string(r.exchange)
      .add_string(r.currency)
      .add_string(r.local_symbol)
      .add_string(r.market_name)
      .add_string(r.trading_class)
      .add_int(r.con_id)
      .add_double(r.min_tick);
  // Sent only in a window of versions: from kSizeRules on the field is gone again.
  if (v >= ver::kMdSizeMultiplier && v < ver::kSizeRules) w.add_int(r.md_size_multiplier);
  w.add_string(r.multiplier)
      .add_string(r.order_types)
      .add_string(r.valid_exchanges)
      .add_int(r.price_magnifier)
      .add_int(r.under_con_id)
      .add_string(v >= ver::kEncodeMsgAscii7 ? escape_non_ascii(r.long_name) : r.long_name)
      .add_string(r.primary_exchange)
      .add_string(r.contract_month)
      .add_string(r.industry)
      .add_string(r.category)
      .add_string(r.subcategory)
      .add_string(r.time_zone_id)
      .add_string(r.trading_hours)
      .add_string(r.liquid_hours)
      .add_string(r.ev_rule)
      .add_double(r.ev_multiplier)
      .add_int(static_cast<std::int64_t>(r.sec_ids.size()));
  // The count written just before tells the client how many pairs to read; an empty list is a 0
  // with nothing after it.
  for (const auto& [tag, value] : r.sec_ids) w.add_string(tag).add_string(value);
  if (v >= ver::kAggGroup) w.add_int(r.agg_group);
  if (v >= ver::kUnderlyingInfo) w.add_string(r.under_symbol).add_string(r.under_sec_type);
  if (v >= ver::kMarketRules) w.add_string(r.market_rule_ids);
  if (v >= ver::kRealExpirationDate) w.add_string(r.real_expiration_date);
  if (v >= ver::kStockType) w.add_string(r.stock_type);
  // An equality on purpose: this field exists at that one version, and from kSizeRules on the
  // three size fields below are sent instead.
  if (v == ver::kFractionalSizeSupport) w.add_string(r.size_min_tick);
  if (v >= ver::kSizeRules) {
    w.add_string(r.min_size).add_string(r.size_increment).add_string(r.suggested_size_increment);
  }
  // The fund block follows only for secType FUND, which we never list.
  if (v >= ver::kIneligibilityReasons) {
    w.add_int(static_cast<std::int64_t>(r.ineligibility_reasons.size()));
    for (const auto& [id, text] : r.ineligibility_reasons) w.add_string(id).add_string(text);
  }
  return w.finish();
}

std::string contract_data_end(int req_id) {
  return FieldWriter().add_int(server_msg::kContractDataEnd).add_int(1).add_int(req_id).finish();
}

namespace {

// The depth rows are the burst's hot path: each is built in a small stack buffer and appended
// once, instead of growing the output a byte at a time.
char* put_int(char* p, std::int64_t value) { return std::to_chars(p, p + 20, value).ptr; }

// Writes a count of hundredths as a decimal without trailing zeros: 12345 gives 123.45, 12340
// gives 123.4, 12300 gives 123 and -5 gives -0.05. Working in integers avoids any rounding.
char* put_hundredths(char* p, std::int64_t value) {
  if (value < 0) {
    *p++ = '-';
    // The sign is written first because -5 / 100 is 0, which would lose it.
    value = -value;
  }
  p = std::to_chars(p, p + 20, value / 100).ptr;
  const auto frac = static_cast<int>(value % 100);
  if (frac != 0) {
    *p++ = '.';
    *p++ = static_cast<char>('0' + frac / 10);
    if (frac % 10 != 0) *p++ = static_cast<char>('0' + frac % 10);
  }
  return p;
}

template <std::size_t N>
char* put_literal(char* p, const char (&text)[N]) {
  // The length comes from the array type, not from strlen, which would stop at the first NUL
  // inside the text. Only the literal's own closing NUL is left out.
  std::memcpy(p, text, N - 1);
  return p + N - 1;
}

// Everything after the market maker: operation, side, price, size.
char* put_row_tail(char* p, const DepthRow& row) {
  *p++ = wire_operation(row.operation);
  *p++ = '\0';
  *p++ = wire_side(row.side);
  *p++ = '\0';
  p = put_hundredths(p, row.price);
  *p++ = '\0';
  p = put_hundredths(p, row.size);
  *p++ = '\0';
  return p;
}

// Longest row without its market maker: header, ids, four 20-digit numbers, separators.
constexpr std::size_t kRowBuffer = 160;

// The length goes in last, when the row's end is known, into the header space the caller left at
// the front. It does not count the header itself.
void append_frame(std::string& out, char* buf, char* end) {
  ibkr::wire::put_frame_length(
      buf, static_cast<std::uint32_t>(end - buf - ibkr::wire::kFrameHeaderSize));
  out.append(buf, end);
}

}  // namespace

// Appends one row with its market maker; append_depth is the form without one.
void append_depth_l2(std::string& out, int server_version, int req_id, const DepthRow& row,
                     bool smart_depth) {
  // A market maker too long for the stack buffer goes the slow way; venue codes never do.
  const auto mm = row.market_maker.substr(0, row.market_maker.find('\0'));
  std::string heap;
  char stack[kRowBuffer + 64];
  char* buf = stack;
  if (mm.size() > 64) {
    heap.resize(kRowBuffer + mm.size());
    buf = heap.data();
  }
  char* p = buf + ibkr::wire::kFrameHeaderSize;
  // Split into two literals because \0 directly followed by a 1 would be read as the single octal
  // escape \01.
  p = put_literal(p,
                  "13\0"
                  "1\0");
  p = put_int(p, req_id);
  *p++ = '\0';
  p = put_int(p, row.position);
  *p++ = '\0';
  std::memcpy(p, mm.data(), mm.size());
  p += mm.size();
  *p++ = '\0';
  p = put_row_tail(p, row);
  // Clients below this version do not expect the flag, so it is left out rather than sent as 0.
  if (server_version >= ver::kSmartDepth) {
    *p++ = smart_depth ? '1' : '0';
    *p++ = '\0';
  }
  append_frame(out, buf, p);
}

// The row's market maker is not sent here, so the fixed buffer is enough for any row.
void append_depth(std::string& out, int req_id, const DepthRow& row) {
  char buf[kRowBuffer];
  char* p = buf + ibkr::wire::kFrameHeaderSize;
  p = put_literal(p,
                  "12\0"
                  "1\0");
  p = put_int(p, req_id);
  *p++ = '\0';
  p = put_int(p, row.position);
  *p++ = '\0';
  p = put_row_tail(p, row);
  append_frame(out, buf, p);
}

void append_hundredths(std::string& out, std::int64_t value) {
  // Ample room: a sign, at most 20 digits, the point and two decimals take 24 characters.
  char buf[48];
  out.append(buf, put_hundredths(buf, value));
}

std::string tick_by_tick_last(int req_id, const TradePrint& p) {
  return FieldWriter()
      .add_int(server_msg::kTickByTick)
      .add_int(req_id)
      .add_int(p.tick_type)
      .add_int(p.time)
      .add_double(p.price)
      .add_double(p.size)
      .add_int(p.attr_mask)
      .add_string(p.exchange)
      .add_string(p.special_conditions)
      .finish();
}

}  // namespace ostrel::simgw
