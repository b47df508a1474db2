#include "host.hpp"

#include <fmt/format.h>
#include <gmock/gmock.h>

#include <algorithm>

#include "host_fixture.hpp"
#include "testing/async_run.hpp"

namespace ostrel::gui::testing {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;

class HostCommands : public HostFixture {};

TEST_F(HostCommands, GetStateBeforeAnyConnectReportsTheCommandLine) {
  start_host(config::default_args());
  EXPECT_EQ(invoke("get_state").text,
            R"({"symbol":null,"connected":false,"depth":7,"ibkr_rows":10,"company_info":null,)"
            R"("feed":0,"state":"disconnected","reason":null,"retry_in":null,"attempt":null,)"
            R"("venue_coverage":null,"tape_end":null,"recording":null,"tape":[]})");
}

TEST_F(HostCommands, NegativeRowsAreWrittenAsTheirUnsigned32BitPattern) {
  config::Args args = config::default_args();
  args.ibkr_rows = -3;
  start_host(args);
  EXPECT_EQ(state()["ibkr_rows"], 4294967293u);
  EXPECT_TRUE(invoke("disconnect").ok);
  ASSERT_EQ(shell_.events().size(), 1u);
  EXPECT_EQ(shell_.events()[0].json,
            R"({"connected":false,"symbol":null,"ibkr_rows":4294967293,"feed":0,)"
            R"("state":"disconnected","reason":null,"retry_in":null,"attempt":null,"recording":null})");
}

TEST_F(HostCommands, WrongNamesAndArgumentsAreRejectedBeforeAnythingRuns) {
  start_host(config::default_args());
  const std::pair<const char*, const char*> cases[] = {
      {"launch_rockets", "{}"},
      {"connect", "{}"},
      {"connect", R"({"symbol":42})"},
      {"set_depth", R"({"depth":-1})"},
      {"set_depth", R"({"depth":2.5})"},
      {"set_depth", R"({"depth":"9"})"},
      {"set_always_on_top", R"({"enabled":1})"},
      {"get_state", "[1]"},
      // A port of the connect is a whole number from 1 to 65535.
      {"connect", R"({"symbol":"AAPL","port":0})"},
      {"connect", R"({"symbol":"AAPL","port":65536})"},
      {"connect", R"({"symbol":"AAPL","port":-4002})"},
      {"connect", R"({"symbol":"AAPL","port":4002.5})"},
      {"connect", R"({"symbol":"AAPL","port":"4002"})"},
      {"connect", R"({"symbol":"AAPL","port":null})"},
      {"retry_now", "[]"},
  };
  for (const auto& [command, args] : cases) {
    const auto answer = invoke(command, args);
    EXPECT_FALSE(answer.ok) << command << " " << args;
    EXPECT_FALSE(answer.text.empty());
  }
  EXPECT_EQ(state()["depth"], 7);
  EXPECT_FALSE(shell_.always_on_top().has_value());
  EXPECT_TRUE(shell_.events().empty());
}

TEST_F(HostCommands, EmptySymbolFailsWithoutAnEvent) {
  start_host(config::default_args());
  for (const char* symbol : {R"({"symbol":""})", R"({"symbol":"   \t "})"}) {
    const auto answer = invoke("connect", symbol);
    EXPECT_FALSE(answer.ok);
    EXPECT_EQ(answer.text, "Symbol cannot be empty");
  }
  EXPECT_TRUE(shell_.events().empty());
  EXPECT_TRUE(state()["symbol"].is_null());
}

TEST_F(HostCommands, ConnectNormalisesTheSymbolAndDisconnectKeepsIt) {
  start_gateway();
  start_host(args_for_gateway());
  ASSERT_TRUE(invoke("connect", R"({"symbol":"  aapl "})").ok);
  ASSERT_TRUE(wait_connected("AAPL"));
  EXPECT_EQ(shell_.titles(), std::vector<std::string>{"AAPL Varnet"});
  auto s = state();
  EXPECT_EQ(s["symbol"], "AAPL");
  EXPECT_EQ(s["connected"], true);
  EXPECT_EQ(s["company_info"]["long_name"], "APPLE INC");
  ASSERT_TRUE(shell_.wait_for([](auto& ev) {
    for (auto& e : ev) {
      if (e.name == "depth-update") return true;
    }
    return false;
  }));

  shell_.clear();
  const auto answer = invoke("disconnect");
  EXPECT_TRUE(answer.ok);
  EXPECT_EQ(answer.text, "null");
  const auto status = shell_.events("connection-status");
  ASSERT_EQ(status.size(), 1u);
  EXPECT_EQ(status[0].json,
            R"({"connected":false,"symbol":"AAPL","ibkr_rows":35,"feed":1,)"
            R"("state":"disconnected","reason":null,"retry_in":null,"attempt":null,"recording":null})");
  EXPECT_EQ(shell_.titles(), std::vector<std::string>{"Varnet"});
  s = state();
  EXPECT_EQ(s["connected"], false);
  EXPECT_EQ(s["symbol"], "AAPL");
  EXPECT_FALSE(s["company_info"].is_null());
  // The subscriptions end at the gateway, and with them the connection: the publishers that
  // owned them are gone. Nothing of the stopped feed reached the page before that, nor was
  // emitted for it afterwards.
  shell_.clear();
  EXPECT_TRUE(gateway_connections_closed());
  EXPECT_TRUE(shell_.events().empty());
  EXPECT_EQ(shell_.dropped(), 0u) << shell_.late_names();
}

TEST_F(HostCommands, UnicodeSymbolsAreUpperCasedWithFullCaseMapping) {
  start_host(args_for_gateway());  // no gateway: nothing listens on that port
  const auto answer = invoke("connect", R"({"symbol":" stra\u00dfe "})");
  EXPECT_FALSE(answer.ok);
  EXPECT_EQ(state()["symbol"], "STRASSE");
}

// The levels the last "depth-update" among `events` shows on its thinner side.
std::size_t levels_shown(const std::vector<RecordingShell::Event>& events) {
  for (auto it = events.rbegin(); it != events.rend(); ++it) {
    if (it->name != "depth-update") continue;
    const auto d = it->payload();
    return std::min(d["bids"].size(), d["asks"].size());
  }
  return 0;
}

std::vector<Json> prints_of(const std::vector<RecordingShell::Event>& events, std::uint64_t feed) {
  std::vector<Json> out;
  for (const auto& e : events) {
    if (e.name == "trade-update" && e.feed == feed) out.push_back(e.payload());
  }
  return out;
}

TEST_F(HostCommands, SetDepthStoresAtLeastOneAndNeverConnects) {
  start_gateway();
  start_host(args_for_gateway());

  EXPECT_EQ(invoke("set_depth", R"({"depth":0})").text, "null");
  EXPECT_EQ(state()["depth"], 1);
  // No symbol yet: nothing is asked of anyone.
  EXPECT_EQ(invoke("set_depth", R"({"depth":11})").text, "null");
  EXPECT_EQ(state()["ibkr_rows"], 10);
  EXPECT_EQ(gateway_->stats().connections, 0u);

  // A level holds several venue rows: the first request asks five a level.
  ASSERT_TRUE(invoke("connect", R"({"symbol":"MSFT"})").ok);
  EXPECT_EQ(state()["ibkr_rows"], 55);
  EXPECT_TRUE(ostrel::testing::wait_for_line(
      logs_, "INFO ostrel::ibkr: Subscribing to market depth for MSFT (55 rows, smart_depth=true)"));
  ASSERT_TRUE(shell_.wait_for([](const auto& ev) { return levels_shown(ev) == 11; }));

  // A deeper book comes on the same connection, the feed and its figures going on.
  const auto feed = state()["feed"];
  ASSERT_TRUE(invoke("set_depth", R"({"depth":30})").ok);
  EXPECT_TRUE(shell_.wait_for([](const auto& ev) { return levels_shown(ev) == 30; }));
  const auto st = gateway_->stats();
  EXPECT_EQ(st.connections, 1u);
  EXPECT_GE(st.req_mkt_depth, 2u);
  EXPECT_LE(st.req_mkt_depth, 3u);
  EXPECT_EQ(st.cancel_mkt_depth, st.req_mkt_depth - 1);
  EXPECT_LE(st.live_depth_streams, 1u);
  const auto s = state();
  EXPECT_EQ(s["feed"], feed);
  EXPECT_EQ(s["connected"], true);
  EXPECT_GE(s["ibkr_rows"].get<int>(), 150);
  for (const auto& e : shell_.events("connection-status")) EXPECT_EQ(e.payload()["feed"], feed);

  // Nothing to connect for: a depth change fails with no gateway.
  gateway_->stop();
  EXPECT_TRUE(invoke("set_depth", R"({"depth":40})").ok);
  EXPECT_EQ(state()["depth"], 40);
}

// A slider dragged from 1 to 50: one request once it stops, not one a step.
TEST_F(HostCommands, ADragOfTheDepthMakesOneOrTwoRequests) {
  start_gateway();
  start_host(args_for_gateway());
  ASSERT_TRUE(invoke("set_depth", R"({"depth":1})").ok);
  ASSERT_TRUE(invoke("connect", R"({"symbol":"AAPL"})").ok);
  ASSERT_TRUE(shell_.wait_for([](const auto& ev) { return levels_shown(ev) == 1; }));
  for (int depth = 2; depth <= 50; ++depth) {
    ASSERT_TRUE(invoke("set_depth", fmt::format(R"({{"depth":{}}})", depth)).ok);
  }
  EXPECT_TRUE(shell_.wait_for([](const auto& ev) { return levels_shown(ev) == 50; }));
  const auto requests = gateway_->stats().req_mkt_depth - 1;
  EXPECT_GE(requests, 1u);
  EXPECT_LE(requests, 2u);
  EXPECT_EQ(gateway_->stats().connections, 1u);
}

// A gateway that limits a book's rows refuses the larger request: the feed keeps the rows it had.
TEST_F(HostCommands, ARefusedLargerRequestFallsBackAndTheFeedGoesOn) {
  simgw::Options limited;
  limited.max_depth_rows = 40;
  start_gateway(limited);
  start_host(args_for_gateway());
  ASSERT_TRUE(invoke("connect", R"({"symbol":"IBM"})").ok);
  ASSERT_TRUE(shell_.wait_for([](const auto& ev) { return levels_shown(ev) > 0; }));
  ASSERT_TRUE(invoke("set_depth", R"({"depth":20})").ok);
  ASSERT_TRUE(ostrel::testing::wait_for_line(
      logs_, "WARN ostrel_gui: The gateway refused 100 depth rows for IBM"));
  EXPECT_TRUE(gateway_->wait_for([](const simgw::Stats& st) {
    return st.req_mkt_depth == 3 && st.live_depth_streams == 1;
  }));
  shell_.clear();
  // The book goes on with the rows it had, and is not asked for more again.
  EXPECT_TRUE(shell_.wait_for([](const auto& ev) { return levels_shown(ev) > 0; }));
  EXPECT_EQ(state()["connected"], true);
  EXPECT_EQ(state()["ibkr_rows"], 35);
  EXPECT_EQ(gateway_->stats().req_mkt_depth, 3u);
  EXPECT_EQ(gateway_->stats().connections, 1u);
}

TEST_F(HostCommands, RowsOptionAboveTheCeilingIsRequested) {
  start_gateway();
  config::Args args = args_for_gateway();
  args.ibkr_rows = 300;
  start_host(args);
  ASSERT_TRUE(invoke("connect", R"({"symbol":"IBM"})").ok);
  EXPECT_EQ(state()["ibkr_rows"], 300);
  EXPECT_EQ(shell_.events("connection-status").back().json,
            R"({"connected":true,"symbol":"IBM","ibkr_rows":300,"feed":1,"state":"connected",)"
            R"("reason":null,"retry_in":null,"attempt":null,"recording":null})");
}

// The tape and its volumes belong to the symbol: a page that loads late reads them from the state,
// a reconnect goes on with them, the user's connect starts them afresh.
TEST_F(HostCommands, TheTapeAndItsVolumesOutliveAReconnectButNotAConnect) {
  simgw::Options dropping;
  dropping.end_after = 400;
  dropping.trade_rate = 50;
  start_gateway(dropping);
  start_host(args_for_gateway());
  ASSERT_TRUE(invoke("connect", R"({"symbol":"AAPL"})").ok);
  ASSERT_TRUE(shell_.wait_for([](const auto& ev) { return prints_of(ev, 1).size() >= 3; }));

  const Json tape = state()["tape"];
  ASSERT_GE(tape.size(), 3u);
  const auto first = prints_of(shell_.events(), 1);
  for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(tape[i], first[i]) << i;
  EXPECT_EQ(first[0]["seq"], 1);

  // The gateway closes after 400 rows; the feed comes back as feed 2 and counts on.
  ASSERT_TRUE(shell_.wait_for([](const auto& ev) { return !prints_of(ev, 2).empty(); }, 30s));
  const auto before = prints_of(shell_.events(), 1).back();
  const auto after = prints_of(shell_.events(), 2).front();
  EXPECT_EQ(after["seq"], before["seq"].get<std::uint64_t>() + 1);
  const auto total = [](const Json& p) {
    return p["buy_volume"].get<std::int64_t>() + p["sell_volume"].get<std::int64_t>() +
           p["mid_volume"].get<std::int64_t>();
  };
  EXPECT_GE(total(after), total(before));

  ASSERT_TRUE(invoke("connect", R"({"symbol":"AAPL"})").ok);
  const auto feed = state()["feed"].get<std::uint64_t>();
  ASSERT_TRUE(shell_.wait_for([&](const auto& ev) { return !prints_of(ev, feed).empty(); }, 30s));
  EXPECT_EQ(prints_of(shell_.events(), feed).front()["seq"], 1);
}

TEST_F(HostCommands, WindowOperationsReportTheShellsAnswer) {
  start_host(config::default_args());
  EXPECT_EQ(invoke("set_always_on_top", R"({"enabled":true})").text, "null");
  EXPECT_EQ(shell_.always_on_top(), true);
  shell_.refuse_window_ops = true;
  const auto refused = invoke("close_window");
  EXPECT_FALSE(refused.ok);
  EXPECT_EQ(refused.text, "window refused");
}

TEST_F(HostCommands, AutoConnectUsesTheTrimmedUpperCaseSymbol) {
  start_gateway();
  start_host(args_for_gateway());
  host_->auto_connect(std::string(" nvda "));
  ASSERT_TRUE(wait_connected("NVDA"));
}

// A gateway that never answers holds a connect for up to 10 s: a page that loads meanwhile (the
// window at start-up) reads "connecting", not "disconnected".
TEST_F(HostCommands, AConnectUnderWayReadsAsConnecting) {
  simgw::Options silent;
  silent.silent = true;
  start_gateway(silent);
  start_host(args_for_gateway());
  host_->auto_connect(std::string("ibm"));
  nlohmann::json s = state();
  for (int i = 0; i < 500 && s["state"] != "connecting"; ++i) {
    std::this_thread::sleep_for(10ms);
    s = state();
  }
  EXPECT_EQ(s["state"], "connecting");
  EXPECT_EQ(s["symbol"], "IBM");
  EXPECT_EQ(s["connected"], false);
}

TEST_F(HostCommands, AutoConnectSkipsABlankSymbolAndLogsAFailure) {
  start_host(args_for_gateway());  // no gateway: nothing listens on that port
  host_->auto_connect(std::string("   "));
  host_->auto_connect(std::nullopt);
  // The blank ones start nothing, so the one failure logged is the symbol's.
  host_->auto_connect(std::string("ibm"));
  ASSERT_TRUE(ostrel::testing::wait_for_line(logs_, "ERROR", 10s));
  const auto lines = logs_.lines();
  const auto failures = std::count_if(lines.begin(), lines.end(),
                                      [](const std::string& l) { return l.starts_with("ERROR"); });
  EXPECT_EQ(failures, 1);
  EXPECT_TRUE(lines.back().starts_with("ERROR ostrel_gui: Auto-connect failed: IBKR connect failed: "))
      << lines.back();
  EXPECT_EQ(state()["symbol"], "IBM");
  // The window says why too.
  const auto events = shell_.events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].payload()["state"], "disconnected");
  EXPECT_TRUE(events[0].payload()["reason"].get<std::string>().starts_with("IBKR connect failed: "));
}

// A command line that did not parse: the window starts with the defaults and says why, until the
// first connect says something else.
TEST_F(HostCommands, AnIgnoredCommandLineIsTheStatusReasonUntilTheFirstConnect) {
  const std::string notice =
      "Command line ignored: --port 74970 is out of range (0 to 65535); started with the defaults";
  start_host(config::default_args());
  host_->show_notice(notice);
  auto s = state();
  EXPECT_EQ(s["state"], "disconnected");
  EXPECT_EQ(s["connected"], false);
  EXPECT_EQ(s["reason"], notice);
  EXPECT_TRUE(shell_.events().empty());
  EXPECT_TRUE(invoke("disconnect").ok);
  EXPECT_TRUE(state()["reason"].is_null());
}

// The port a connect names is where this connect and every later one go, reconnects too, for
// this run; a connect that fails is in the log as well as on the page.
TEST_F(HostCommands, AConnectWithAPortGoesThereFromThenOn) {
  start_gateway();
  config::Args args = args_for_gateway();
  const std::uint16_t nobody = closed_port();
  args.port = nobody;
  start_host(args);
  const auto refused = invoke("connect", R"({"symbol":"aapl"})");
  ASSERT_FALSE(refused.ok);
  EXPECT_THAT(refused.text, ::testing::HasSubstr(fmt::format("127.0.0.1:{}", nobody)));
  EXPECT_TRUE(ostrel::testing::wait_for_line(
      logs_, "ERROR ostrel_gui: Connect to AAPL failed: " + refused.text));

  const auto port = gateway_->port();
  ASSERT_TRUE(invoke("connect", fmt::format(R"({{"symbol":"AAPL","port":{}}})", port)).ok);
  ASSERT_TRUE(wait_connected("AAPL"));
  ASSERT_TRUE(invoke("connect", R"({"symbol":"MSFT"})").ok);
  ASSERT_TRUE(wait_connected("MSFT"));
  std::vector<std::string> dialled;
  for (const auto& line : logs_.lines()) {
    if (line.find("Connecting to IBKR at") != std::string::npos) dialled.push_back(line);
  }
  const auto at = [](std::uint16_t p) {
    return fmt::format("INFO ostrel::ibkr: Connecting to IBKR at 127.0.0.1:{} (client_id=7)", p);
  };
  EXPECT_EQ(dialled, (std::vector<std::string>{at(nobody), at(port), at(port)}));
  // The command line itself is unchanged: nothing of the choice outlives the run.
  EXPECT_EQ(state()["connected"], true);
}

}  // namespace
}  // namespace ostrel::gui::testing
