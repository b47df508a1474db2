/*
 * Turns the host's payload structs into JSON text in one pass, without a document in between. Each
 * to_json builds a string of its own and returns a complete object, while the append helpers write
 * onto a string the caller has begun. Parts that occur in several payloads have one helper, so a
 * company, a trade or a venue coverage reads the same alone and inside the state. Commas go before
 * an item, not after it, so the order of calls is the order of the keys and an object can be
 * closed at any point.
 */
#include "payloads.hpp"

#include "json_text.hpp"

#include "logging/printable.hpp"

namespace ostrel::gui {

namespace {

// A reason is a line of the status bar, not a page.
constexpr std::size_t kMaxReasonChars = 512;

using json_text::append_double;
using json_text::append_int;
using json_text::append_string;
using json_text::append_uint;

// Keys are written in their fixed order by hand; every key text is a plain literal.
void key(std::string& out, const char* name, bool first = false) {
  // The first key of each object must pass first = true, or the object would begin with a comma.
  // The name is written unescaped, so it must hold no quote or backslash.
  if (!first) out += ',';
  out += '"';
  out += name;
  out += "\":";
}

// The overloads differ only in the type held. The key is already written when they run, so an
// absent value must still write null; a present 0 or empty string stays distinct from it.
void append_optional(std::string& out, const std::optional<double>& v) {
  if (v) {
    append_double(out, *v);
  } else {
    out += "null";
  }
}

void append_optional(std::string& out, const std::optional<std::string>& v) {
  if (v) {
    append_string(out, *v);
  } else {
    out += "null";
  }
}

void append_optional(std::string& out, const std::optional<std::uint32_t>& v) {
  if (v) {
    append_uint(out, *v);
  } else {
    out += "null";
  }
}

// "ibkr_rows" is the unsigned 32-bit number with the same bits as the signed row count.
void append_rows(std::string& out, std::int32_t rows) {
  // The cast to 32 bits comes before append_uint widens the value: -1 gives 4294967295, where
  // widening it directly would give 18446744073709551615.
  append_uint(out, static_cast<std::uint32_t>(rows));
}

void append_company(std::string& out, const CompanyInfoPayload& p) {
  out += '{';
  key(out, "long_name", true);
  append_string(out, p.long_name);
  key(out, "industry");
  append_string(out, p.industry);
  key(out, "category");
  append_string(out, p.category);
  key(out, "min_tick");
  append_optional(out, p.min_tick);
  out += '}';
}

// Writes one side of the book in the order given. A level of 300 at 10.5 held by two makers reads
// {"price":10.5,"total_size":300,"exchanges":[["A",200],["B",100]],"pull_stack":0}: the makers are
// pairs in an array, which keeps their order, not keys of an object.
void append_levels(std::string& out, const std::vector<book::AggregatedLevel>& levels) {
  out += '[';
  bool first_level = true;
  for (const auto& level : levels) {
    if (!first_level) out += ',';
    first_level = false;
    out += "{\"price\":";
    append_double(out, level.price);
    out += ",\"total_size\":";
    append_int(out, level.total_size);
    out += ",\"exchanges\":[";
    // Starts over for each level, apart from first_level, since each level opens an array of its
    // own.
    bool first = true;
    for (const auto& [maker, size] : level.exchanges) {
      if (!first) out += ',';
      first = false;
      out += '[';
      append_string(out, maker);
      out += ',';
      append_int(out, size);
      out += ']';
    }
    out += "],\"pull_stack\":";
    append_int(out, level.pull_stack);
    out += '}';
  }
  out += ']';
}

void append_names(std::string& out, const std::vector<std::string>& names) {
  out += '[';
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += ',';
    append_string(out, names[i]);
  }
  out += ']';
}

void append_coverage(std::string& out, const ibkr::VenueCoverage& p) {
  out += '{';
  key(out, "depth", true);
  append_names(out, p.depth);
  key(out, "top");
  append_names(out, p.top);
  key(out, "missing");
  append_names(out, p.missing);
  out += '}';
}

// Writes the keys that the state and the status event have in common. It goes into an object that
// already has a key, since its own first key brings a comma, and it leaves the object open for the
// caller.
void append_status_tail(std::string& out, const ConnectionStatusPayload& p) {
  key(out, "feed");
  append_uint(out, p.feed);
  key(out, "state");
  out += '"';
  out += to_text(p.state);
  out += '"';
  key(out, "reason");
  // The reason is written for the log, escapes and all; the window gets it readable.
  std::optional<std::string> shown;
  if (p.reason) shown = logging::readable(*p.reason, kMaxReasonChars);
  append_optional(out, shown);
  key(out, "retry_in");
  append_optional(out, p.retry_in);
  key(out, "attempt");
  append_optional(out, p.attempt);
}

// The status is already a complete object, so its text is nested as it is; quoting it would make
// it a string.
void append_recording(std::string& out, const std::optional<record::RecorderStatus>& p) {
  key(out, "recording");
  out += p ? to_json(*p) : std::string("null");
}

// Writes no braces, so that append_trade_payload can add its keys to the same object. It must come
// right after the opening brace, because "time" is written as the first key.
void append_trade(std::string& out, const ibkr::TradeUpdate& p) {
  key(out, "time", true);
  append_string(out, p.time);
  key(out, "price");
  append_double(out, p.price);
  key(out, "size");
  append_int(out, p.size);
  key(out, "exchange");
  append_string(out, p.exchange);
  key(out, "unix_time");
  append_int(out, p.unix_time);
}

void append_trade_payload(std::string& out, const TradePayload& p) {
  out += '{';
  append_trade(out, p.trade);
  key(out, "side");
  out += '"';
  out += book::to_text(p.side);
  out += '"';
  key(out, "buy_volume");
  append_int(out, p.volumes.buy);
  key(out, "sell_volume");
  append_int(out, p.volumes.sell);
  key(out, "mid_volume");
  append_int(out, p.volumes.mid);
  key(out, "seq");
  append_uint(out, p.seq);
  out += '}';
}

}  // namespace

// The enum's value is the index into the protocol's table of names, so both must keep the same
// order. A value past the table's end gives "disconnected" instead of reading outside it.
const char* to_text(FeedState state) {
  const auto i = static_cast<std::size_t>(state);
  return i < page_protocol::kFeedStates.size() ? page_protocol::kFeedStates[i] : "disconnected";
}

std::string to_json(const CompanyInfoPayload& p) {
  std::string out;
  append_company(out, p);
  return out;
}

std::string to_json(const StatePayload& p) {
  std::string out = "{";
  key(out, "symbol", true);
  append_optional(out, p.symbol);
  key(out, "connected");
  out += p.connected ? "true" : "false";
  key(out, "depth");
  append_uint(out, p.depth);
  key(out, "ibkr_rows");
  append_rows(out, p.ibkr_rows);
  key(out, "company_info");
  if (p.company_info) {
    append_company(out, *p.company_info);
  } else {
    out += "null";
  }
  // Only the tail of p.status is used. Its connected, symbol, ibkr_rows and recording are not read
  // here: the state's own fields supply those keys.
  append_status_tail(out, p.status);
  key(out, "venue_coverage");
  if (p.venue_coverage) {
    append_coverage(out, *p.venue_coverage);
  } else {
    out += "null";
  }
  key(out, "tape_end");
  append_optional(out, p.tape_end);
  append_recording(out, p.recording);
  key(out, "tape");
  out += '[';
  for (std::size_t i = 0; i < p.tape.size(); ++i) {
    if (i > 0) out += ',';
    append_trade_payload(out, p.tape[i]);
  }
  out += ']';
  out += '}';
  return out;
}

std::string to_json(const TapeEndPayload& p) {
  std::string out = "{";
  key(out, "reason", true);
  append_string(out, p.reason);
  out += '}';
  return out;
}

std::string to_json(const ConnectionStatusPayload& p) {
  std::string out = "{";
  key(out, "connected", true);
  out += p.connected ? "true" : "false";
  key(out, "symbol");
  append_optional(out, p.symbol);
  key(out, "ibkr_rows");
  append_rows(out, p.ibkr_rows);
  append_status_tail(out, p);
  append_recording(out, p.recording);
  out += '}';
  return out;
}

std::string to_json(const record::RecorderStatus& p) {
  std::string out = "{";
  key(out, "file", true);
  // The path gets the same readable form and length limit as a reason.
  append_optional(out, std::optional<std::string>(logging::readable(p.file, kMaxReasonChars)));
  key(out, "active");
  out += p.active ? "true" : "false";
  key(out, "frames_lost");
  append_uint(out, p.frames_lost);
  key(out, "error");
  std::optional<std::string> shown;
  if (p.error) shown = logging::readable(*p.error, kMaxReasonChars);
  append_optional(out, shown);
  out += '}';
  return out;
}

std::string to_json(const DepthUpdatePayload& p) {
  std::string out;
  // An estimate that saves regrowing the string, not a limit: 192 bytes for each level, so 20 bids
  // and 20 asks reserve 256 + 48 * 40 * 4 = 7936 bytes. Levels with many makers may go past it,
  // and the string then grows as usual.
  out.reserve(256 + 48 * (p.bids.size() + p.asks.size()) * 4);
  out += '{';
  key(out, "bids", true);
  append_levels(out, p.bids);
  key(out, "asks");
  append_levels(out, p.asks);
  key(out, "spread");
  append_optional(out, p.spread);
  key(out, "best_bid");
  append_optional(out, p.best_bid);
  key(out, "best_ask");
  append_optional(out, p.best_ask);
  key(out, "update_count");
  append_uint(out, p.update_count);
  key(out, "pressure");
  // Though the field is not optional, the page can get null here: append_double writes that for
  // NaN or an infinity.
  append_double(out, p.pressure);
  key(out, "pressure_z");
  append_optional(out, p.pressure_z);
  key(out, "cumulative_delta");
  append_double(out, p.cumulative_delta);
  key(out, "upticks");
  append_uint(out, p.upticks);
  key(out, "downticks");
  append_uint(out, p.downticks);
  key(out, "resets");
  append_uint(out, p.resets);
  out += '}';
  return out;
}

std::string to_json(const TradePayload& p) {
  std::string out;
  append_trade_payload(out, p);
  return out;
}

std::string to_json(const ibkr::VenueCoverage& p) {
  std::string out;
  append_coverage(out, p);
  return out;
}

}  // namespace ostrel::gui
