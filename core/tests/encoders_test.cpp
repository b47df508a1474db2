/*
 * Checks the bytes of outgoing requests against captured ones and against field lists written out
 * by hand. Small helpers turn an encoded request into hex or split it back into fields, and unwrap
 * results that may hold an error. The captured requests cover several server versions; the tests
 * after them cover the version limits, where a request is refused or a field is left out, and text
 * that may not be sent at all.
 */
#include "ibkr/wire/encoders.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "ibkr/wire/frame.hpp"

namespace ostrel::ibkr::wire {
namespace {

using namespace std::string_literals;

// Two lowercase digits for each byte, the form the captured hex is compared in.
std::string to_hex(const std::string& bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (const char c : bytes) {
    // Plain char may be signed, and a byte such as 0xc3 would then give a negative index. As
    // unsigned it splits into 12 and 3, giving "c3".
    const auto u = static_cast<unsigned char>(c);
    out += kDigits[u >> 4];
    out += kDigits[u & 0xF];
  }
  return out;
}

// The fields of one framed request, after checking its length prefix.
std::vector<std::string> fields_of(const std::string& framed) {
  EXPECT_GE(framed.size(), 4u);
  const auto* b = reinterpret_cast<const unsigned char*>(framed.data());
  // The prefix is big-endian and counts only what follows it: 00 00 00 07 stands for seven bytes
  // after the first four. Each byte is widened before the shift so that a high first byte can't
  // overflow an int.
  const std::size_t length = (std::size_t{b[0]} << 24) | (std::size_t{b[1]} << 16) |
                             (std::size_t{b[2]} << 8) | std::size_t{b[3]};
  EXPECT_EQ(length, framed.size() - 4);
  std::vector<std::string> fields;
  std::string current;
  for (std::size_t i = 4; i < framed.size(); ++i) {
    // A NUL ends a field rather than separating two, so two in a row give an empty field and the
    // last field needs one as well.
    if (framed[i] == '\0') {
      fields.push_back(current);
      current.clear();
    } else {
      current += framed[i];
    }
  }
  EXPECT_TRUE(current.empty()) << "last field not terminated";
  return fields;
}

// Unwraps a request that is expected to encode. The error text is only evaluated when the check
// fails, and a failure is recorded while the caller carries on with an empty string.
std::string ok(std::expected<std::string, EncodeError> encoded) {
  EXPECT_TRUE(encoded) << encoded.error().text;
  return encoded.value_or("");
}

// The request inputs behind the captured requests, by request id.
Contract contract_for(int req_id) {
  // These ids must match the ones in the capture file; an id not listed here is taken to be a
  // request for IBM.
  switch (req_id) {
    case 1004:
      return stock_contract("NOSUCH");
    case 1005: {
      Contract c = stock_contract("GLE");
      c.currency = "EUR";
      return c;
    }
    default:
      return stock_contract("IBM");
  }
}

TEST(Encoders, MatchEveryCapturedRequestByteForByte) {
  std::ifstream in(OSTREL_VECTORS_DIR "/captured-requests.json");
  ASSERT_TRUE(in) << "vectors not found";
  // Missing keys make at() throw, so a damaged capture file fails the test instead of quietly
  // supplying defaults.
  const auto vectors = nlohmann::json::parse(in);
  const int client_id = vectors.at("clientId");
  const int depth_id = vectors.at("reqIds").at("DEPTH");
  const int tbt_id = vectors.at("reqIds").at("TBT");
  std::map<std::string, int> seen;
  for (const auto& [version_text, requests] : vectors.at("byServerVersion").items()) {
    const int sv = std::stoi(version_text);
    for (const auto& req : requests) {
      const std::string name = req.at("name");
      const auto want_fields = req.at("fields").get<std::vector<std::string>>();
      SCOPED_TRACE("v" + version_text + " " + name);
      std::string bytes;
      if (name == "HANDSHAKE") {
        bytes = encode_hello();
      } else if (name == "START_API") {
        bytes = start_api(sv, client_id);
      } else if (name == "REQ_CONTRACT_DATA") {
        // The request id follows the message code and its version, so it is the third field. It is
        // taken from the capture because several contract requests share one name.
        const int req_id = std::stoi(want_fields.at(2));
        bytes = ok(req_contract_details(sv, req_id, contract_for(req_id)));
      } else if (name == "REQ_MKT_DEPTH") {
        bytes = ok(req_mkt_depth(sv, depth_id, stock_contract("IBM"), 10));
      } else if (name == "REQ_TICK_BY_TICK_DATA") {
        bytes = ok(req_tick_by_tick(sv, tbt_id, stock_contract("IBM"), "AllLast", 0, false));
      } else if (name == "CANCEL_MKT_DEPTH") {
        bytes = ok(cancel_mkt_depth(sv, depth_id, true));
      } else if (name == "CANCEL_TICK_BY_TICK_DATA") {
        bytes = ok(cancel_tick_by_tick(sv, tbt_id));
      } else {
        // A captured request without a branch here fails the test, but the remaining ones are
        // still compared.
        ADD_FAILURE() << "no encoder for " << name;
        continue;
      }
      // The hello isn't split into fields and is compared only as hex. For the others the field
      // lists come first, since a difference is easier to read there than in the hex.
      if (name != "HANDSHAKE") {
        EXPECT_EQ(fields_of(bytes), want_fields);
      }
      EXPECT_EQ(to_hex(bytes), req.at("hex").get<std::string>());
      // Counted so that a capture file with entries missing fails at the end instead of passing
      // with fewer comparisons.
      ++seen[name];
    }
  }
  // Seven versions; three contract-details requests each; the hello and startApi on both
  // connections.
  EXPECT_EQ(seen, (std::map<std::string, int>{{"HANDSHAKE", 14},
                                              {"START_API", 14},
                                              {"REQ_CONTRACT_DATA", 21},
                                              {"REQ_MKT_DEPTH", 7},
                                              {"REQ_TICK_BY_TICK_DATA", 7},
                                              {"CANCEL_MKT_DEPTH", 7},
                                              {"CANCEL_TICK_BY_TICK_DATA", 7}}));
}

// Whole contracts are compared, so any further field that stock_contract began to set would fail
// here too.
TEST(Encoders, StockContractIsSymbolOnSmartInUsd) {
  const Contract c = stock_contract("AAPL");
  Contract want;
  want.symbol = "AAPL";
  want.sec_type = "STK";
  want.exchange = "SMART";
  want.currency = "USD";
  EXPECT_EQ(c, want);
}

// Each version is one below the minimum it is tested against. The last case is refused for its 5
// ticks: the same version accepts 0 ticks with ignoreSize off, as the next test shows.
TEST(Encoders, RefuseFeaturesTheGatewayIsTooOldFor) {
  const Contract ibm = stock_contract("IBM");
  struct Case {
    std::expected<std::string, EncodeError> result;
    std::string text;
  };
  const Case cases[] = {
      {req_mkt_depth(145, 1, ibm, 10),
       "TWS/Gateway server version 145 is too old for smart depth (minimum 146)"},
      {cancel_mkt_depth(145, 1, true),
       "TWS/Gateway server version 145 is too old for smart depth (minimum 146)"},
      {req_tick_by_tick(136, 1, ibm, "AllLast", 0, false),
       "TWS/Gateway server version 136 is too old for tick-by-tick data (minimum 137)"},
      {cancel_tick_by_tick(136, 1),
       "TWS/Gateway server version 136 is too old for tick-by-tick data (minimum 137)"},
      {req_tick_by_tick(139, 1, ibm, "AllLast", 5, false),
       "TWS/Gateway server version 139 is too old for tick-by-tick numberOfTicks and ignoreSize "
       "(minimum 140)"},
  };
  for (const auto& c : cases) {
    ASSERT_FALSE(c.result) << c.text;
    EXPECT_EQ(c.result.error().text, c.text);
  }
}

// Fields are matched by position, so one too many would shift everything behind it. Depth at 145
// has neither the primary exchange nor the trailing smart flag, while at 149 both appear.
// Tick-by-tick at 139 stops after the tick type, and at 193 the tick count and ignoreSize follow
// it.
TEST(Encoders, LeaveOutFieldsOlderGatewaysDoNotKnow) {
  const Contract ibm = stock_contract("IBM");
  struct Case {
    std::string bytes;
    std::vector<std::string> fields;
  };
  // A primary exchange is set so that its place in the request shows; for plain IBM it would be an
  // empty field or none.
  Contract listed = stock_contract("IBM");
  listed.primary_exchange = "NYSE";
  const Case cases[] = {
      {ok(req_mkt_depth(145, 7, ibm, 5, false)),
       {"10", "5", "7", "0", "IBM", "STK", "", "0", "", "", "SMART", "USD", "", "", "5", ""}},
      {ok(req_mkt_depth(149, 7, listed, 5)),
       {"10", "5", "7", "0", "IBM", "STK", "", "0", "", "", "SMART", "NYSE", "USD", "", "", "5",
        "1", ""}},
      {ok(cancel_mkt_depth(145, 7, false)), {"11", "1", "7"}},
      {ok(req_tick_by_tick(139, 8, ibm, "Last", 0, false)),
       {"97", "8", "0", "IBM", "STK", "", "0", "", "", "SMART", "", "USD", "", "", "Last"}},
      {ok(req_tick_by_tick(193, 8, ibm, "BidAsk", 3, true)),
       {"97", "8", "0", "IBM", "STK", "", "0", "", "", "SMART", "", "USD", "", "", "BidAsk", "3",
        "1"}},
      {start_api(71, 7), {"71", "2", "7"}},
      // Before a separate primaryExchange field it rides on the exchange.
      {ok(req_contract_details(74, 1, listed)),
       {"9", "8", "1", "0", "IBM", "STK", "", "0", "", "", "SMART:NYSE", "USD", "", "", "0", "",
        ""}},
      {ok(req_contract_details(75, 1, listed)),
       {"9", "8", "1", "0", "IBM", "STK", "", "0", "", "", "SMART", "NYSE", "USD", "", "", "0", "",
        ""}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(fields_of(c.bytes), c.fields);
  }
}

TEST(Encoders, RefuseTextThatCouldCorruptTheRequest) {
  // The s suffix keeps the text behind an embedded NUL; as a plain literal the first symbol would
  // shrink to "IB" and be accepted. Sent as it is, that NUL would end the field early and push "M"
  // into the next one. 0x7f is the first code above the printable range.
  for (const std::string& symbol : {"IB\0M"s, "\xc3\x89TE"s, "IB\tM"s, "IBM\x7f"s}) {
    SCOPED_TRACE(symbol);
    const Contract c = stock_contract(symbol);
    for (const auto& result : {req_contract_details(193, 1, c), req_mkt_depth(193, 1, c, 10),
                               req_tick_by_tick(193, 1, c, "AllLast", 0, false)}) {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error().text, "invalid symbol: only printable ASCII characters can be sent");
    }
  }
  Contract c = stock_contract("IBM");
  // The check isn't limited to the symbol: the currency and the tick type are refused on the same
  // grounds.
  c.currency = "U\nSD";
  EXPECT_FALSE(req_contract_details(193, 1, c));
  EXPECT_FALSE(req_tick_by_tick(193, 1, stock_contract("IBM"), "All\0Last"s, 0, false));
  // Blanks and punctuation are printable: "BRK B", "BF.B".
  EXPECT_TRUE(req_contract_details(193, 1, stock_contract("BRK B")));
}

}  // namespace
}  // namespace ostrel::ibkr::wire
