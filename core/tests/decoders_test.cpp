/*
 * Feeds message payloads to the wire decoders and compares the records or error texts that come
 * back. A payload is a run of NUL-terminated text fields, and the server version passed beside it
 * decides which fields are expected. One test replays a JSON file of frames for several versions;
 * the others build payloads by hand for text limits, malformed input, unknown ids, allocation
 * counts and a stream of frames. Some records view the payload instead of copying it, so the bytes
 * must stay alive while such a record is read.
 */
#include "ibkr/wire/decoders.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <map>
#include <new>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "ibkr/depth_mapping.hpp"
#include "ibkr/wire/frame.hpp"

#include "testing/allocation_counter.hpp"

namespace ostrel::ibkr::wire {
namespace {

using namespace std::string_literals;
using Fields = std::vector<std::string>;

std::string from_hex(const std::string& hex) {
  std::string out;
  // Takes two digits at a time, so "0a31" gives the bytes 0x0a and 0x31. Testing i + 1 avoids an
  // unsigned underflow on empty input and drops an odd last digit; text that is not hex makes stoi
  // throw.
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    out += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
  }
  return out;
}

std::string payload(const Fields& fields) {
  std::string out;
  // The last field gets its terminator too: {"52", "1"} becomes five bytes. An empty field is a
  // lone NUL, which differs from a field that is absent.
  for (const auto& f : fields) out += f + '\0';
  return out;
}

// Decimal text as the vectors mean it; the unset forms do not occur there.
double number(const std::string& text) { return text.empty() ? 0.0 : std::stod(text); }

template <typename T>
T decoded_as(std::string_view bytes, int sv) {
  // Failures are recorded with EXPECT and a default T is returned, so the caller goes on and
  // reports its own mismatches as well. T may view the bytes passed in, as the depth record's
  // market maker does; a caller that keeps such a record must keep the payload in a named string.
  auto result = decode(bytes, sv);
  EXPECT_TRUE(result) << result.error().text();
  if (!result) return T{};
  EXPECT_TRUE(std::holds_alternative<T>(*result)) << "variant index " << result->index();
  return std::holds_alternative<T>(*result) ? std::get<T>(*result) : T{};
}

// Where a contractData field sits at version `sv`, given its index in the v182+ layout.
std::size_t contract_index(std::size_t index, int sv) {
  // Index 5 must not be asked for below 182, where that field does not exist: the result would be
  // the place of the strike, since 6 also maps to 5 at version 176.
  constexpr std::size_t kLastTradeDate = 5;
  constexpr std::size_t kMinTick = 14;
  if (sv >= 182) return index;
  if (index > kLastTradeDate) --index;  // no lastTradeDate
  // Example for the long name, index 20: at 176 it sits at 19. At 163 it goes to 19, back to 20
  // for the version field, and to 21 for the multiplier.
  if (sv < 164) {
    ++index;                                     // version field after the id
    // The comparison works only after the two shifts above: they cancel out for minTick, 14 to 13
    // to 14, so the constant is again its real position. Fields behind it move by one and minTick
    // itself stays.
    if (sv >= 110 && index > kMinTick) ++index;  // mdSizeMultiplier after minTick
  }
  return index;
}

// Compares a decoded contract with the raw fields of its vector. Fields up to the id pairs have a
// fixed place for a given version and go through `at`; those from the pair count on are read with
// a running index, because the number of pairs varies.
void check_contract_data(const ContractData& m, const Fields& f, int sv) {
  auto at = [&](std::size_t index) { return f.at(contract_index(index, sv)); };
  EXPECT_EQ(m.req_id, std::stoi(at(1)));
  EXPECT_EQ(m.symbol, at(2));
  EXPECT_EQ(m.sec_type, at(3));
  EXPECT_EQ(m.last_trade_date_or_contract_month, at(4));
  EXPECT_EQ(m.strike, number(at(6)));
  EXPECT_EQ(m.exchange, at(8));
  EXPECT_EQ(m.currency, at(9));
  EXPECT_EQ(m.local_symbol, at(10));
  EXPECT_EQ(m.trading_class, at(12));
  EXPECT_EQ(m.con_id, std::stoi(at(13)));
  EXPECT_EQ(m.min_tick, number(at(14)));
  EXPECT_EQ(m.valid_exchanges, at(17));
  // The record for request 1005 has the accented name, whose wire form depends on the version, so
  // it is compared with the finished UTF-8 text and not with the field.
  if (m.req_id == 1005) {
    EXPECT_EQ(m.long_name, "SOCI\u00c9T\u00c9 G\u00c9N\u00c9RALE");
    // Escaped on the wire from 153 on, raw UTF-8 before.
    EXPECT_EQ(at(20).find("\\u00c9") != std::string::npos, sv >= 153);
  } else {
    EXPECT_EQ(m.long_name, at(20));
  }
  EXPECT_EQ(m.primary_exchange, at(21));
  EXPECT_EQ(m.industry, at(23));
  EXPECT_EQ(m.category, at(24));
  EXPECT_EQ(m.subcategory, at(25));
  EXPECT_EQ(m.time_zone_id, at(26));
  EXPECT_EQ(m.trading_hours, at(27));
  EXPECT_EQ(m.liquid_hours, at(28));

  std::size_t i = contract_index(31, sv);
  const int pairs = std::stoi(f.at(i++));
  // Must stop here on a mismatch: the loop takes two fields per decoded pair, so a wrong number of
  // pairs would shift the checks after it. The ASSERT leaves this function only; the test goes on
  // with the next frame.
  ASSERT_EQ(m.sec_id_list.size(), static_cast<std::size_t>(pairs));
  for (const auto& pair : m.sec_id_list) {
    EXPECT_EQ(pair.tag, f.at(i++));
    EXPECT_EQ(pair.value, f.at(i++));
  }
  EXPECT_EQ(m.agg_group, std::stoi(f.at(i++)));
  EXPECT_EQ(m.under_symbol, f.at(i++));
  EXPECT_EQ(m.under_sec_type, f.at(i++));
  EXPECT_EQ(m.market_rule_ids, f.at(i++));
  EXPECT_EQ(m.real_expiration_date, f.at(i++));
  if (sv >= 152) {
    EXPECT_EQ(m.stock_type, f.at(i++));
  }
  // At 163 alone there is one size field here, which is stepped over unchecked; from 164 on three
  // sizes take its place.
  if (sv == 163) ++i;  // sizeMinTick
  if (sv >= 164) {
    EXPECT_EQ(m.min_size, number(f.at(i++)));
    EXPECT_EQ(m.size_increment, number(f.at(i++)));
    EXPECT_EQ(m.suggested_size_increment, number(f.at(i++)));
  }
  if (sv >= 186) {
    // Compares the count alone. The reasons themselves are not stepped over, so the size check
    // below passes only for vectors that announce none.
    EXPECT_EQ(m.ineligibility_reasons.size(), std::stoul(f.at(i++)));
  }
  EXPECT_EQ(i, f.size()) << "layout accounts for every field";
}

TEST(Decode, EveryCraftedResponseAtEveryVersion) {
  // The directory comes from the build as a macro and is joined to the file name as a string
  // literal.
  std::ifstream in(OSTREL_VECTORS_DIR "/crafted-responses.json");
  ASSERT_TRUE(in) << "vectors not found";
  const auto vectors = nlohmann::json::parse(in);
  std::map<std::string, int> seen;
  for (const auto& [version_text, frames] : vectors.at("byServerVersion").items()) {
    const int sv = std::stoi(version_text);
    for (const auto& frame : frames) {
      const std::string name = frame.at("name");
      const auto f = frame.at("fields").get<Fields>();
      SCOPED_TRACE("v" + version_text + " " + name);
      const std::string bytes = from_hex(frame.at("hex").get<std::string>());
      // The hex includes the frame header, which decode does not take. Without this check, substr
      // would throw on a shorter frame.
      ASSERT_GE(bytes.size(), kFrameHeaderSize);
      const std::string_view body = std::string_view(bytes).substr(kFrameHeaderSize);
      ++seen[name];

      // The server's hello has no message id in front, so it goes to its own decoder and not
      // through decode.
      if (name == "CONNECT_ACK") {
        auto hello = decode_server_hello(body);
        ASSERT_TRUE(hello) << hello.error().text();
        EXPECT_EQ(hello->server_version, std::stoi(f.at(0)));
        EXPECT_EQ(hello->connection_time, f.at(1));
      } else if (name == "ERR_MSG") {
        const auto m = decoded_as<ErrorMessage>(body, sv);
        EXPECT_EQ(m.id, std::stoi(f.at(2)));
        EXPECT_EQ(m.code, std::stoi(f.at(3)));
        EXPECT_EQ(m.text, f.at(4));
        EXPECT_EQ(f.size(), sv >= 166 ? 6u : 5u);
        // Versions before 166 send no such field, and the record then has to hold an empty text.
        EXPECT_EQ(m.advanced_order_reject_json, f.size() > 5 ? f.at(5) : "");
      } else if (name == "MANAGED_ACCTS") {
        EXPECT_EQ(decoded_as<ManagedAccounts>(body, sv).accounts,
                  (Fields{"DU1234567", "DU7654321"}));
        // The expected accounts above are written out as a list, so this makes sure that the
        // vector still carries the same two in its comma-separated form.
        EXPECT_EQ(f.at(2), "DU1234567,DU7654321");
      } else if (name == "NEXT_VALID_ID") {
        EXPECT_EQ(decoded_as<NextValidId>(body, sv).order_id, std::stoll(f.at(2)));
      } else if (name == "CONTRACT_DATA") {
        check_contract_data(decoded_as<ContractData>(body, sv), f, sv);
      } else if (name == "CONTRACT_DATA_END") {
        EXPECT_EQ(decoded_as<ContractDataEnd>(body, sv).req_id, std::stoi(f.at(2)));
      } else if (name == "MARKET_DEPTH") {
        // Field 1 is the message's own version number; the record does not carry it, so the
        // request id is at 2.
        const auto m = decoded_as<MktDepth>(body, sv);
        EXPECT_EQ(m, (MktDepth{.req_id = std::stoi(f.at(2)),
                               .position = std::stoi(f.at(3)),
                               .operation = std::stoi(f.at(4)),
                               .side = std::stoi(f.at(5)),
                               .price = number(f.at(6)),
                               .size = number(f.at(7))}));
      } else if (name == "MARKET_DEPTH_L2") {
        const auto m = decoded_as<MktDepthL2>(body, sv);
        EXPECT_EQ(m, (MktDepthL2{.req_id = std::stoi(f.at(2)),
                                 .position = std::stoi(f.at(3)),
                                 .market_maker = f.at(4),
                                 .operation = std::stoi(f.at(5)),
                                 .side = std::stoi(f.at(6)),
                                 .price = number(f.at(7)),
                                 .size = number(f.at(8)),
                                 .is_smart_depth = f.at(9) == "1"}));
      } else if (name == "TICK_BY_TICK") {
        // This message has no version field of its own, so the request id is already at index 1.
        const auto m = decoded_as<TickByTickLast>(body, sv);
        EXPECT_EQ(m, (TickByTickLast{.req_id = std::stoi(f.at(1)),
                                     .tick_type = std::stoi(f.at(2)),
                                     .time = std::stoll(f.at(3)),
                                     .price = number(f.at(4)),
                                     .size = number(f.at(5)),
                                     .attr_mask = std::stoi(f.at(6)),
                                     .exchange = f.at(7),
                                     .special_conditions = f.at(8)}));
      } else {
        // A vector with a new name fails the test until a check is written for it.
        ADD_FAILURE() << "no check for " << name;
      }
    }
  }
  // Exact counts keep the test from passing on a file that lost frames or versions; a change to
  // the vectors has to be matched here.
  EXPECT_EQ(seen, (std::map<std::string, int>{{"CONNECT_ACK", 14},
                                              {"MANAGED_ACCTS", 7},
                                              {"NEXT_VALID_ID", 7},
                                              {"ERR_MSG", 35},
                                              {"CONTRACT_DATA", 14},
                                              {"CONTRACT_DATA_END", 14},
                                              {"MARKET_DEPTH_L2", 35},
                                              {"MARKET_DEPTH", 7},
                                              {"TICK_BY_TICK", 21}}));
}

TEST(Decode, FractionalSizesStayFractional) {
  const std::string p =
      payload({"13", "1", "1002", "1", "BATS", "0", "1", "187.24", "1100.5", "1"});
  const auto m = decoded_as<MktDepthL2>(p, 193);
  EXPECT_EQ(m.size, 1100.5);
  // The size sent is the largest signed 64-bit integer, which stands for "unset" and decodes to
  // NaN. It is tested with isnan because NaN does not compare equal to itself.
  const auto unset = decoded_as<MktDepth>(
      payload({"12", "1", "1002", "0", "1", "0", "187.28", "9223372036854775807"}), 193);
  EXPECT_TRUE(std::isnan(unset.size));
}

TEST(Decode, DepthAndTradeMessagesDoNotAllocate) {
  const std::string l2 =
      payload({"13", "1", "1002", "1", "DRCTEDGE", "0", "1", "187.24", "1100.5", "1"});
  const std::string depth = payload({"12", "1", "1002", "0", "1", "0", "187.28", "500"});
  const std::string tick =
      payload({"99", "1003", "2", "1705329002", "187.255", "0.5", "2", "FINRA", " I"});
  // Read after the payloads are built, so that their allocations do not count. What runs between
  // the two readings does count, the assertions in the loop included.
  const std::size_t before = ostrel::testing::thread_allocations();
  for (int i = 0; i < 100; ++i) {
    auto a = decode(l2, 193);
    auto b = decode(depth, 193);
    auto c = decode(tick, 193);
    ASSERT_TRUE(a && b && c);
    // Venue codes fit in the small-string buffer, so the mapped update does not allocate either.
    const auto update = to_depth_update(std::get<MktDepthL2>(*a));
    ASSERT_TRUE(update.has_value());
    ASSERT_EQ(update->market_maker, "DRCTEDGE");
  }
  EXPECT_EQ(ostrel::testing::thread_allocations() - before, 0u);
}

TEST(Decode, ErrorLayoutsByVersion) {
  struct Case {
    int sv;
    Fields fields;
    ErrorMessage want;
  };
  // Up to 165 the message ends with the text; at 193 a JSON field follows it. At 194 the version
  // field after the message id is gone, so the id moves from index 2 to 1, and a timestamp comes
  // last.
  const Case cases[] = {
      {165,
       {"4", "2", "1004", "200", "No security definition"},
       {1004, 200, "No security definition", "", 0}},
      {193,
       {"4", "2", "-1", "2104", "farm OK", "{\"a\":1}"},
       {-1, 2104, "farm OK", "{\"a\":1}", 0}},
      {194,
       {"4", "-1", "1100", "lost", "", "1705329002123"},
       {-1, 1100, "lost", "", 1705329002123}},
      // Escapes are text before 153.
      {152, {"4", "2", "-1", "2104", "caf\\u00e9"}, {-1, 2104, "caf\\u00e9", "", 0}},
      {153, {"4", "2", "-1", "2104", "caf\\u00e9"}, {-1, 2104, "caf\u00e9", "", 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sv);
    EXPECT_EQ(decoded_as<ErrorMessage>(payload(c.fields), c.sv), c.want);
  }
}

// A gateway's texts are cut where they enter, on a character boundary: names to 32 bytes, error
// texts to 1024 with "…", whatever the size sent.
TEST(Decode, GatewayTextsAreBoundedOnEntry) {
  const std::string long_name(100000, 'N');
  std::string e_acute;
  for (int i = 0; i < 1000; ++i) e_acute += "\u00e9";  // 2000 bytes of two-byte characters
  struct Case {
    std::string text;
    std::string want;
  };
  // Exactly 1024 bytes pass unchanged; one byte more brings the cut and the ellipsis, which is
  // added on top of the limit. In the last case "x" plus 1022 bytes makes 1023, because byte 1024
  // would be the first half of a character.
  const Case errors[] = {
      {"short", "short"},
      {std::string(1024, 'a'), std::string(1024, 'a')},
      {std::string(1025, 'a'), std::string(1024, 'a') + "\u2026"},
      {std::string(1 << 20, 'a'), std::string(1024, 'a') + "\u2026"},
      // 1024 bytes would end inside a character: cut before it.
      {"x" + e_acute, "x" + e_acute.substr(0, 1022) + "\u2026"},
  };
  for (const auto& c : errors) {
    // Version 165 has no field after the text, so five fields are a complete message.
    const auto m = decoded_as<ErrorMessage>(payload({"4", "2", "-1", "2152", c.text}), 165);
    EXPECT_EQ(m.text, c.want) << c.text.size();
  }
  const std::string l2 = payload({"13", "1", "5", "2", long_name, "1", "0", "10.5", "7", "1"});
  // Names are cut without an ellipsis. The payload has its own variable because the market maker
  // points into it.
  EXPECT_EQ(decoded_as<MktDepthL2>(l2, 193).market_maker, std::string(32, 'N'));
  const std::string utf8 = payload({"13", "1", "5", "2", "A" + e_acute, "1", "0", "10.5", "7", "1"});
  // "A" and fifteen two-byte characters make 31 bytes; a 32nd would split the next character.
  EXPECT_EQ(decoded_as<MktDepthL2>(utf8, 193).market_maker, "A" + e_acute.substr(0, 30));
  const std::string print = payload(
      {"99", "7", "1", "1705329001", "187.25", "100", "0", long_name, long_name});
  const auto last = decoded_as<TickByTickLast>(print, 193);
  EXPECT_EQ(last.exchange, std::string(32, 'N'));
  // Special conditions have a limit of their own, 64 bytes, twice that of the exchange name.
  EXPECT_EQ(last.special_conditions, std::string(64, 'N'));
}

TEST(Decode, ManagedAccountsDropEmptyItems) {
  struct Case {
    std::string list;
    Fields want;
  };
  // A trailing, leading or doubled comma yields no account, and an empty text gives an empty list,
  // not a list with one empty name.
  const Case cases[] = {
      {"DU1,DU2,", {"DU1", "DU2"}}, {",DU1,,DU2", {"DU1", "DU2"}}, {"DU1", {"DU1"}}, {"", {}}};
  for (const auto& c : cases) {
    EXPECT_EQ(decoded_as<ManagedAccounts>(payload({"15", "1", c.list}), 193).accounts, c.want)
        << c.list;
  }
}

TEST(Decode, DepthWithoutSmartFlagBefore146) {
  // The record's market maker views this payload.
  const std::string p = payload({"13", "1", "5", "2", "NSDQ", "1", "0", "10.5", "7"});
  // 145 is the last version without the flag: nine fields are complete, and the flag falls back to
  // false.
  const auto m = decoded_as<MktDepthL2>(p, 145);
  EXPECT_EQ(m.market_maker, "NSDQ");
  EXPECT_EQ(m.size, 7.0);
  EXPECT_FALSE(m.is_smart_depth);
}

TEST(Decode, OtherTickByTickTypes) {
  // The field after the request id selects the layout: 3 gives bid and ask, 4 a mid point, each
  // with a record type of its own.
  EXPECT_EQ(
      decoded_as<TickByTickBidAsk>(
          payload({"99", "7", "3", "1705329001", "187.25", "187.27", "300", "0.5", "2"}), 193),
      (TickByTickBidAsk{.req_id = 7,
                        .time = 1705329001,
                        .bid_price = 187.25,
                        .ask_price = 187.27,
                        .bid_size = 300,
                        .ask_size = 0.5,
                        .attr_mask = 2}));
  EXPECT_EQ(decoded_as<TickByTickMidPoint>(payload({"99", "7", "4", "1705329001", "187.26"}), 193),
            (TickByTickMidPoint{.req_id = 7, .time = 1705329001, .mid_point = 187.26}));
}

TEST(Decode, FundContractStopsBeforeTheFundBlock) {
  // Forty-one ordinary fields, indexes 0 to 40, with no id pairs at index 31. For other security
  // types at this version, index 41 is the count of ineligibility reasons; for a fund it is the
  // first fund field, "fund0", which would not parse as a count.
  Fields f = {"10", "1", "X",  "FUND", "", "",  "0", "",  "FUNDSERV", "USD",    "X",
              "X",  "X", "42", "0.01", "", "",  "",  "1", "0",        "X FUND", "",
              "",   "",  "",   "",     "", "",  "",  "",  "0",        "0",      "0",
              "",   "",  "",   "",     "", "0", "0", "0"};
  // Seventeen fund fields, then one ineligibility reason that must not be misread.
  for (int i = 0; i < 17; ++i) f.push_back("fund" + std::to_string(i));
  for (const char* tail : {"1", "r1", "why"}) f.push_back(tail);
  const auto m = decoded_as<ContractData>(payload(f), 193);
  EXPECT_EQ(m.sec_type, "FUND");
  EXPECT_EQ(m.con_id, 42);
  EXPECT_EQ(m.long_name, "X FUND");
  // The record is still decoded, and its list stays empty although a reason was sent.
  EXPECT_TRUE(m.ineligibility_reasons.empty());
}

TEST(Decode, IdsWeDoNotReadAreUnknown) {
  // An unknown id is a result and not an error, including zero, negative and large ones. The
  // fields after it have no effect.
  for (const int id : {3, 5, 53, 58, 81, 92, 0, -1, 1000}) {
    EXPECT_EQ(decoded_as<Unknown>(payload({std::to_string(id), "anything", "at", "all"}), 193),
              Unknown{id});
  }
}

TEST(Decode, MalformedMessagesNameTheMessageAndField) {
  struct Case {
    std::string payload;
    int sv;
    std::string text;
  };
  // Fields 0 to 6 of a depth message, all valid, so what a case appends starts at field 7, the
  // price.
  const std::string l2_head = payload({"13", "1", "1002", "0", "NYSE", "0", "1"});
  // Fields are numbered from the message id at 0. A field is "missing" when the payload ends
  // before it and "not terminated" when its bytes lack the closing NUL, which is why some cases
  // are built without the helper. The s suffix keeps a NUL inside a literal; without it "\0" would
  // become an empty string. Bytes that cannot be printed appear escaped in the error.
  const Case cases[] = {
      {"", 193, "frame, field 0 (msgId): missing"},
      {"\0"s, 193, "frame, field 0 (msgId): missing"},
      {"\xff\xfe\0"s, 193, "frame, field 0 (msgId): not an int: \"\\xff\\xfe\""},
      {"13"s, 193, "frame, field 0 (msgId): not terminated"},
      {payload({"13", "1", "1002", "x"}), 193, "message 13, field 3 (position): not an int: \"x\""},
      {l2_head + payload({"1.2.3"}), 193, "message 13, field 7 (price): not a number: \"1.2.3\""},
      {l2_head + payload({"187.25", "lots"}), 193,
       "message 13, field 8 (size): not a number: \"lots\""},
      {l2_head + payload({"187.25", "300"}), 193, "message 13, field 9 (isSmartDepth): missing"},
      {l2_head + payload({"187.25", "300"}) + "1", 193,
       "message 13, field 9 (isSmartDepth): not terminated"},
      {payload({"12", "1", "99999999999"}), 193,
       "message 12, field 2 (reqId): an int out of range: \"99999999999\""},
      {payload({"4", "2", "-1", "2104x", "t", ""}), 193,
       "message 4, field 3 (errorCode): not an int: \"2104x\""},
      {payload({"99", "1003", "7", "1705329001", "1"}), 193,
       "message 99, field 2 (tickType): unknown tick type 7"},
      {payload({"99", "1003", "0", "1705329001"}), 193,
       "message 99, field 2 (tickType): unknown tick type 0"},
      {payload({"99", "1003", "2", "1705329001", "187.2"}), 193,
       "message 99, field 5 (size): missing"},
      {payload({"52", "1"}), 193, "message 52, field 2 (reqId): missing"},
      {payload({"9", "1", "one"}), 193, "message 9, field 2 (orderId): not a long: \"one\""},
  };
  for (const auto& c : cases) {
    auto result = decode(c.payload, c.sv);
    ASSERT_FALSE(result) << c.text;
    EXPECT_EQ(result.error().text(), c.text);
  }
}

TEST(Decode, HugeCountsInContractDataRunOutOfFields) {
  // 1,000,000 secId pairs announced, none sent: the decoder fails at the first missing one.
  Fields f = {"10", "1", "X", "STK",  "", "", "0", "",  "SMART", "USD",    "X",
              "X",  "X", "1", "0.01", "", "", "",  "1", "0",     "X",      "",
              "",   "",  "",  "",     "", "", "",  "",  "0",     "1000000"};
  auto result = decode(payload(f), 193);
  ASSERT_FALSE(result);
  // The announced count is field 31, so the first tag would be field 32, just past the end of the
  // payload.
  EXPECT_EQ(result.error().text(), "message 10, field 32 (secIdTag): missing");
}

TEST(Decode, AMalformedFrameDoesNotDerailTheStream) {
  // Puts the four-byte length in front of a payload; the length covers the payload without those
  // four bytes.
  auto frame = [](const std::string& p) {
    std::string out(4, '\0');
    put_frame_length(out.data(), static_cast<std::uint32_t>(p.size()));
    return out + p;
  };
  // In order: a valid depth message, one with a bad position, one with an unread id, and another
  // valid one. The last shows that reading went on.
  const std::string stream =
      frame(payload({"13", "1", "1002", "0", "NYSE", "0", "1", "187.25", "300", "1"})) +
      frame(payload({"13", "1", "1002", "x"})) + frame(payload({"5", "garbage"})) +
      frame(payload({"13", "1", "1002", "1", "ARCA", "0", "0", "187.27", "200", "1"}));
  FrameReader reader;
  reader.feed(stream);
  std::vector<std::string> outcomes;
  // next() answers on two levels: the outer value is false when the reader fails, which ends the
  // loop, and the inner one is empty when no complete frame is left. Only then does **next give a
  // payload.
  while (auto next = reader.next()) {
    if (!*next) break;
    auto m = decode(**next, 193);
    if (!m) {
      // Decoding happens after the frame was cut out by its length, so a bad field does not
      // disturb where the next frame begins.
      outcomes.push_back("error");
    } else if (auto* l2 = std::get_if<MktDepthL2>(&*m)) {
      // Copied into a string because the market maker only views the frame's bytes, and the loop
      // moves on to the next frame.
      outcomes.push_back(std::string(l2->market_maker));
    } else if (auto* unknown = std::get_if<Unknown>(&*m)) {
      outcomes.push_back("unknown " + std::to_string(unknown->msg_id));
    }
  }
  EXPECT_EQ(outcomes, (Fields{"NYSE", "error", "unknown 5", "ARCA"}));
}

TEST(DecodeServerHello, ParsesWhateverVersionCame) {
  struct Case {
    std::string payload;
    ServerHello want;
  };
  // The decoder does not judge the version: -1 with an address and 999 are both returned as sent.
  // When the second field is absent the connection time is empty.
  const Case cases[] = {
      {payload({"176", "20240115 09:30:01 EST"}), {176, "20240115 09:30:01 EST"}},
      {payload({"-1", "127.0.0.1:4001"}), {-1, "127.0.0.1:4001"}},
      {payload({"999"}), {999, ""}},
  };
  for (const auto& c : cases) {
    auto hello = decode_server_hello(c.payload);
    ASSERT_TRUE(hello) << hello.error().text();
    EXPECT_EQ(*hello, c.want);
  }
  auto bad = decode_server_hello(payload({"v193", "x"}));
  ASSERT_FALSE(bad);
  // With no message id to name, the error speaks of the "frame", and the version counts as field
  // 0.
  EXPECT_EQ(bad.error().text(), "frame, field 0 (serverVersion): not an int: \"v193\"");
}

}  // namespace
}  // namespace ostrel::ibkr::wire
