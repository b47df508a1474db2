#include "simgw/server_messages.hpp"

#include <charconv>

#include "ibkr/wire/field_writer.hpp"
#include "ibkr/wire/frame.hpp"
#include "ibkr/wire/versions.hpp"

namespace ostrel::simgw {

namespace ver = ibkr::wire::min_server_ver;
using ibkr::wire::FieldWriter;

namespace {

void append_int(std::string& out, std::int64_t value) {
  char buf[24];
  const auto res = std::to_chars(buf, buf + sizeof buf, value);
  out.append(buf, res.ptr);
  out.push_back('\0');
}

void append_field(std::string& out, std::string_view text) {
  out.append(text);
  out.push_back('\0');
}

// The gateway numbers sides 0 = ask, 1 = bid.
char wire_side(book::DepthSide side) { return side == book::DepthSide::Bid ? '1' : '0'; }

char wire_operation(book::DepthOperation op) {
  return static_cast<char>('0' + static_cast<int>(op));
}

void finish_frame(std::string& out, std::size_t frame_start) {
  ibkr::wire::put_frame_length(
      out.data() + frame_start,
      static_cast<std::uint32_t>(out.size() - frame_start - ibkr::wire::kFrameHeaderSize));
}

void append_escape(std::string& out, std::uint32_t unit) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += "\\u";
  for (int shift = 12; shift >= 0; shift -= 4) out.push_back(kHex[(unit >> shift) & 0xF]);
}

}  // namespace

void append_hundredths(std::string& out, std::int64_t value) {
  if (value < 0) {
    out.push_back('-');
    value = -value;
  }
  char buf[24];
  auto res = std::to_chars(buf, buf + sizeof buf, value / 100);
  out.append(buf, res.ptr);
  const auto frac = static_cast<int>(value % 100);
  if (frac != 0) {
    out.push_back('.');
    out.push_back(static_cast<char>('0' + frac / 10));
    if (frac % 10 != 0) out.push_back(static_cast<char>('0' + frac % 10));
  }
}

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
    const std::size_t len = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 0;
    std::uint32_t cp = len == 4 ? lead & 0x07 : len == 3 ? lead & 0x0F : lead & 0x1F;
    bool ok = len != 0 && lead < 0xF5 && i + len <= utf8.size();
    for (std::size_t k = 1; ok && k < len; ++k) {
      const auto cont = static_cast<unsigned char>(utf8[i + k]);
      ok = (cont & 0xC0) == 0x80;
      cp = (cp << 6) | (cont & 0x3F);
    }
    // Overlong forms and surrogates are not characters.
    static constexpr std::uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
    ok = ok && cp >= kMin[len] && cp <= 0x10FFFF && (cp < 0xD800 || cp > 0xDFFF);
    if (!ok) {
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
  w.add_int(server_msg::kError).add_int(2).add_int(id).add_int(code);
  if (server_version >= ver::kEncodeMsgAscii7) {
    w.add_string(escape_non_ascii(text));
  } else {
    w.add_string(text);
  }
  if (server_version >= ver::kAdvancedOrderReject) w.add_empty();
  return w.finish();
}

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
  for (const auto& [tag, value] : r.sec_ids) w.add_string(tag).add_string(value);
  if (v >= ver::kAggGroup) w.add_int(r.agg_group);
  if (v >= ver::kUnderlyingInfo) w.add_string(r.under_symbol).add_string(r.under_sec_type);
  if (v >= ver::kMarketRules) w.add_string(r.market_rule_ids);
  if (v >= ver::kRealExpirationDate) w.add_string(r.real_expiration_date);
  if (v >= ver::kStockType) w.add_string(r.stock_type);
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

void append_depth_l2(std::string& out, int server_version, int req_id, const DepthRow& row,
                     bool smart_depth) {
  const std::size_t start = out.size();
  out.append(ibkr::wire::kFrameHeaderSize, '\0');
  out.append(
      "13\0"
      "1\0",
      5);
  append_int(out, req_id);
  append_int(out, row.position);
  append_field(out, row.market_maker);
  out.push_back(wire_operation(row.operation));
  out.push_back('\0');
  out.push_back(wire_side(row.side));
  out.push_back('\0');
  append_hundredths(out, row.price);
  out.push_back('\0');
  append_hundredths(out, row.size);
  out.push_back('\0');
  if (server_version >= ver::kSmartDepth) {
    out.push_back(smart_depth ? '1' : '0');
    out.push_back('\0');
  }
  finish_frame(out, start);
}

void append_depth(std::string& out, int req_id, const DepthRow& row) {
  const std::size_t start = out.size();
  out.append(ibkr::wire::kFrameHeaderSize, '\0');
  out.append(
      "12\0"
      "1\0",
      5);
  append_int(out, req_id);
  append_int(out, row.position);
  out.push_back(wire_operation(row.operation));
  out.push_back('\0');
  out.push_back(wire_side(row.side));
  out.push_back('\0');
  append_hundredths(out, row.price);
  out.push_back('\0');
  append_hundredths(out, row.size);
  out.push_back('\0');
  finish_frame(out, start);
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
