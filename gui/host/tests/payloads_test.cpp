#include "payloads.hpp"

#include "json_text.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cmath>
#include <limits>

namespace ostrel::gui {
namespace {

TEST(Payloads, KeysInOrderAndNullsForAbsentValues) {
  StatePayload state;
  EXPECT_EQ(to_json(state),
            R"({"symbol":null,"connected":false,"depth":0,"ibkr_rows":0,"company_info":null,)"
            R"("feed":0,"state":"disconnected","reason":null,"retry_in":null,"attempt":null,)"
            R"("venue_coverage":null,"tape_end":null,"recording":null,"tape":[]})");
  state.symbol = "ABAT";
  state.connected = true;
  state.depth = 7;
  state.ibkr_rows = -1;
  state.company_info = CompanyInfoPayload{"American Battery", "", "", std::nullopt};
  state.venue_coverage = ibkr::VenueCoverage{{"IEX", "ARCA"}, {}, {"NSDQ"}};
  state.tape_end = "Trades for ABAT refused: [10189] no \"ticks\"";
  state.tape = {TradePayload{{"14:30:00", 10.5, 100, "NASDAQ", 1'700'000'000},
                             book::PrintSide::Buy,
                             {100, 0, 0},
                             1}};
  EXPECT_EQ(to_json(state),
            R"({"symbol":"ABAT","connected":true,"depth":7,"ibkr_rows":4294967295,)"
            R"("company_info":{"long_name":"American Battery","industry":"","category":"",)"
            R"("min_tick":null},)"
            R"("feed":0,"state":"disconnected","reason":null,"retry_in":null,"attempt":null,)"
            R"("venue_coverage":{"depth":["IEX","ARCA"],"top":[],"missing":["NSDQ"]},)"
            R"("tape_end":"Trades for ABAT refused: [10189] no \"ticks\"","recording":null,)"
            R"("tape":[{"time":"14:30:00","price":10.5,"size":100,"exchange":"NASDAQ",)"
            R"("unix_time":1700000000,"side":"buy","buy_volume":100,"sell_volume":0,"mid_volume":0,)"
            R"("seq":1}]})");
  // The contract's increment, last.
  EXPECT_EQ(to_json(CompanyInfoPayload{"A", "B", "C", 0.0001}),
            R"({"long_name":"A","industry":"B","category":"C","min_tick":0.0001})");
  EXPECT_EQ(to_json(TapeEndPayload{"Trades for ABAT refused: [10092] x"}),
            R"({"reason":"Trades for ABAT refused: [10092] x"})");
  EXPECT_EQ(to_json(ibkr::VenueCoverage{{}, {"CHX"}, {}}), R"({"depth":[],"top":["CHX"],"missing":[]})");
  ConnectionStatusPayload status;
  status.connected = true;
  status.symbol = "IBM";
  status.ibkr_rows = 10;
  status.feed = 3;
  status.state = FeedState::Connected;
  EXPECT_EQ(to_json(status),
            R"({"connected":true,"symbol":"IBM","ibkr_rows":10,"feed":3,"state":"connected",)"
            R"("reason":null,"retry_in":null,"attempt":null,"recording":null})");
  status.connected = false;
  status.state = FeedState::Reconnecting;
  status.reason = "connection to 127.0.0.1:4002 closed by the gateway";
  status.retry_in = 2;
  status.attempt = 2;
  EXPECT_EQ(to_json(status),
            R"({"connected":false,"symbol":"IBM","ibkr_rows":10,"feed":3,"state":"reconnecting",)"
            R"("reason":"connection to 127.0.0.1:4002 closed by the gateway","retry_in":2,)"
            R"("attempt":2,"recording":null})");
  status.state = FeedState::Offline;
  EXPECT_THAT(to_json(status), ::testing::HasSubstr(R"("state":"offline")"));
  status.recording = record::RecorderStatus{"/tmp/a \"b\".rec", false, 1234, "cannot write: x"};
  EXPECT_THAT(to_json(status),
              ::testing::EndsWith(R"("attempt":2,"recording":{"file":"/tmp/a \"b\".rec",)"
                                  R"("active":false,"frames_lost":1234,"error":"cannot write: x"}})"));
  EXPECT_EQ(to_json(ibkr::TradeUpdate{"09:30:05", 187.255, 250, "FINRA", 1705311005}),
            R"({"time":"09:30:05","price":187.255,"size":250,"exchange":"FINRA",)"
            R"("unix_time":1705311005})");
}

TEST(Payloads, DepthEventMatchesTheLibrarysReading) {
  DepthUpdatePayload p;
  p.bids = {{187.25, 400, {{"NYSE", 300}, {"", 100}}}};
  p.asks = {{187.27, -5, {{"ARCA", -5}}}};
  p.spread = 187.27 - 187.25;
  p.best_bid = 187.25;
  p.best_ask = 187.27;
  p.update_count = 18446744073709551615ull;
  p.pressure = 1.0;
  p.pressure_z = -0.5;
  p.cumulative_delta = 0.1 + 0.2;
  p.upticks = 20;
  const std::string text = to_json(p);
  const auto j = nlohmann::ordered_json::parse(text);
  std::vector<std::string> keys;
  for (auto& [k, v] : j.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"bids", "asks", "spread", "best_bid", "best_ask",
                                            "update_count", "pressure", "pressure_z",
                                            "cumulative_delta", "upticks", "downticks",
                                            "resets"}));
  EXPECT_EQ(j["bids"][0]["exchanges"].dump(), R"([["NYSE",300],["",100]])");
  EXPECT_EQ(j["spread"].get<double>(), 187.27 - 187.25);  // unrounded, reads back exactly
  EXPECT_EQ(j["cumulative_delta"].get<double>(), 0.1 + 0.2);
  EXPECT_EQ(j["update_count"].get<std::uint64_t>(), 18446744073709551615ull);
  EXPECT_NE(text.find(R"("pressure":1.0,)"), std::string::npos);
}

TEST(JsonText, NumbersAndStringsAreValidJsonThatReadsBack) {
  const double doubles[] = {0.0, -0.0, 1.0, 0.1, 1e-7, 123456789012.5, 1e300, -2.5e-300, 187.25};
  for (double d : doubles) {
    std::string out;
    json_text::append_double(out, d);
    EXPECT_EQ(nlohmann::json::parse(out).get<double>(), d) << out;
  }
  for (double d : {std::nan(""), std::numeric_limits<double>::infinity()}) {
    std::string out;
    json_text::append_double(out, d);
    EXPECT_EQ(out, "null");
  }
  const std::string texts[] = {"plain", "quote\" back\\slash", "ctl\x01\n\t", "SOCIÉTÉ",
                               std::string("nul\0x", 5)};
  for (const auto& t : texts) {
    std::string out;
    json_text::append_string(out, t);
    EXPECT_EQ(nlohmann::json::parse(out).get<std::string>(), t) << out;
  }
  std::string bad;
  json_text::append_string(bad, "bad\xff\xfe");
  EXPECT_EQ(nlohmann::json::parse(bad).get<std::string>(), "bad\xEF\xBF\xBD\xEF\xBF\xBD");
}

}  // namespace
}  // namespace ostrel::gui
