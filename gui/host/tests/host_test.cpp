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
            R"("venue_coverage":null,"tape_end":null,"recording":null})");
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
            R"({"connected":false,"symbol":"AAPL","ibkr_rows":10,"feed":1,)"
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

TEST_F(HostCommands, SetDepthStoresAtLeastOneAndOnlyReconnectsWhenRowsAreShort) {
  start_gateway();
  start_host(args_for_gateway());

  EXPECT_EQ(invoke("set_depth", R"({"depth":0})").text, "null");
  EXPECT_EQ(state()["depth"], 1);

  // No symbol yet: the rows grow to d + 5 and nothing connects.
  EXPECT_EQ(invoke("set_depth", R"({"depth":11})").text, "null");
  EXPECT_EQ(state()["ibkr_rows"], 16);
  EXPECT_EQ(gateway_->stats().req_mkt_depth, 0u);

  ASSERT_TRUE(invoke("connect", R"({"symbol":"MSFT"})").ok);
  EXPECT_EQ(state()["ibkr_rows"], 11);
  ASSERT_TRUE(invoke("set_depth", R"({"depth":8})").ok);
  EXPECT_EQ(state()["depth"], 8);
  // The depth request goes out from the feed's own task, maybe after the connect answered.
  EXPECT_TRUE(gateway_->wait_for([](const simgw::Stats& st) { return st.req_mkt_depth == 1; }));
  EXPECT_EQ(gateway_->stats().req_mkt_depth, 1u);

  ASSERT_TRUE(invoke("set_depth", R"({"depth":12})").ok);
  auto s = state();
  EXPECT_EQ(s["ibkr_rows"], 12);
  EXPECT_EQ(s["connected"], true);
  EXPECT_TRUE(gateway_->wait_for([](const simgw::Stats& st) { return st.req_mkt_depth == 2; }));
  const auto lines = logs_.lines();
  EXPECT_NE(std::find(lines.begin(), lines.end(),
                      "INFO ostrel::ibkr: Subscribing to market depth for MSFT (12 rows, smart_depth=true)"),
            lines.end());

  // A reconnect that fails before the gateway leaves d + 5 and returns the flow's error.
  gateway_->stop();
  const auto failed = invoke("set_depth", R"({"depth":20})");
  EXPECT_FALSE(failed.ok);
  EXPECT_TRUE(failed.text.starts_with("IBKR connect failed: ")) << failed.text;
  s = state();
  EXPECT_EQ(s["ibkr_rows"], 25);
  EXPECT_EQ(s["depth"], 20);
  EXPECT_EQ(s["connected"], false);
}

TEST_F(HostCommands, RowsOptionAboveTheDepthIsRequested) {
  start_gateway();
  config::Args args = args_for_gateway();
  args.ibkr_rows = 30;
  start_host(args);
  ASSERT_TRUE(invoke("connect", R"({"symbol":"IBM"})").ok);
  ASSERT_TRUE(invoke("set_depth", R"({"depth":40})").ok);
  EXPECT_EQ(state()["ibkr_rows"], 40);
  EXPECT_EQ(shell_.events("connection-status").back().json,
            R"({"connected":true,"symbol":"IBM","ibkr_rows":40,"feed":2,"state":"connected",)"
            R"("reason":null,"retry_in":null,"attempt":null,"recording":null})");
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
