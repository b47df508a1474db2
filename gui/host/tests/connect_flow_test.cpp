#include "connect_flow.hpp"

#include "host_fixture.hpp"
#include "simgw/contract_table.hpp"
#include "testing/async_run.hpp"

#include <gmock/gmock.h>

#include <algorithm>

namespace ostrel::gui::testing {
namespace {

using namespace std::chrono_literals;

class ConnectFlow : public HostFixture {
 protected:
  std::size_t index_of(const std::vector<std::string>& lines, const std::string& line) {
    return static_cast<std::size_t>(std::find(lines.begin(), lines.end(), line) - lines.begin());
  }
};

// What the flow does once a feed's depth stream stops on its own.
TEST(ConnectFlowFeedEnd, EachEndHasItsAftermath) {
  using Kind = FeedEnd::Kind;
  using namespace std::chrono_literals;
  const AfterFeedEnd down{FeedState::Disconnected, std::nullopt};
  struct Case {
    Kind kind;
    bool user_acted;
    std::optional<AfterFeedEnd> after;
  };
  const Case cases[] = {
      {Kind::Stopped, false, std::nullopt},  // the flow stopped it: nothing more to do
      {Kind::Stopped, true, std::nullopt},
      {Kind::Lost, false, AfterFeedEnd{FeedState::Reconnecting, 1s}},
      {Kind::DataLost, false, AfterFeedEnd{FeedState::Reconnecting, 0s}},
      {Kind::Refused, false, down},
      {Kind::Closed, false, down},
      // Once the user has acted, their action decides: nothing is retried.
      {Kind::Lost, true, down},
      {Kind::DataLost, true, down},
      {Kind::Refused, true, down},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(after_feed_end(c.kind, c.user_acted), c.after)
        << "kind " << static_cast<int>(c.kind) << ", user acted " << c.user_acted;
  }
}

// The user's action starts the reconnect pace over: a feed lost after it waits the first delay,
// not the longer one the quick losses before it earned.
TEST(ConnectFlowPace, TheUsersDisconnectStartsThePaceOver) {
  rt::Runtime runtime;
  RecordingShell shell;
  config::Args args = config::default_args();
  args.host = "127.0.0.1";  // nothing connects here; named all the same
  auto state = std::make_shared<AppState>(runtime.executor(), args);
  const AppHandle app{&shell, runtime.executor()};
  const auto t0 = ReconnectPace::Clock::now();
  ostrel::testing::run_blocking(runtime, [&]() -> asio::awaitable<void> {
    for (int i = 0; i < 3; ++i) {
      state->reconnect_pace.up(t0);
      state->reconnect_pace.lost(t0 + 1s, 1s);
    }
    co_await disconnect_feed(app, state);
    state->reconnect_pace.up(t0);
    EXPECT_EQ(state->reconnect_pace.lost(t0 + 1s, 1s), 1s);
  });
}

TEST_F(ConnectFlow, ConnectingToAnotherSymbolStopsTheOldFeedFirst) {
  start_gateway();
  // The switch of the shown feed comes after the old publishers have ended: logged, it is
  // ordered with the flow's own lines.
  shell_.on_begin_feed = [](std::uint64_t feed) { logging::gui().info("shown feed {}", feed); };
  start_host(args_for_gateway());
  ASSERT_TRUE(invoke("connect", R"({"symbol":"AAPL"})").ok);
  ASSERT_TRUE(shell_.wait_for([](auto& ev) {
    return std::any_of(ev.begin(), ev.end(), [](auto& e) { return e.name == "depth-update"; });
  }));
  logs_.clear();
  ASSERT_TRUE(invoke("connect", R"({"symbol":"MSFT"})").ok);

  const auto lines = logs_.lines();
  const auto stopped = index_of(lines, "INFO ostrel_gui: shown feed 0");
  const auto connecting = index_of(lines, "INFO ostrel::ibkr: Connecting to IBKR at 127.0.0.1:" +
                                              std::to_string(gateway_->port()) + " (client_id=7)");
  const auto alternate = index_of(lines, "INFO ostrel::ibkr: Connecting to IBKR at 127.0.0.1:" +
                                             std::to_string(gateway_->port()) +
                                             " (client_id=8, retry 2/10)");
  // The old connection may still be open (its subscription task ends on its next message), so
  // the flow can fall back to the next id.
  ASSERT_TRUE(connecting < lines.size() || alternate < lines.size());
  // The old publishers were gone before the new connection was opened.
  EXPECT_LT(stopped, std::min(connecting, alternate));

  // Every book the page sees from now on is MSFT's.
  const double msft = simgw::reference_price_cents("MSFT") / 100.0;
  const double aapl = simgw::reference_price_cents("AAPL") / 100.0;
  ASSERT_GT(std::abs(msft - aapl), 20.0);
  const auto status = shell_.events("connection-status").back();
  ASSERT_EQ(status.payload()["feed"], 2);
  // Three books of the new feed with a best bid.
  ASSERT_TRUE(shell_.wait_for([](auto& ev) {
    return std::count_if(ev.begin(), ev.end(), [](auto& e) {
             return e.name == "depth-update" && e.feed == 2 && !e.payload()["best_bid"].is_null();
           }) >= 3;
  }));
  for (const auto& e : shell_.events("depth-update")) {
    if (e.feed == 1) {
      EXPECT_LE(e.at, status.at);
      continue;
    }
    EXPECT_EQ(e.feed, 2u);
    // An empty book has no best bid; three with one were waited for above.
    const auto best = e.payload()["best_bid"];
    if (!best.is_null()) {
      EXPECT_LT(std::abs(best.get<double>() - msft), 20.0) << e.json;
    }
  }
  // Only the new feed's connection is left: the old one's publishers are gone, and nothing
  // they emitted reached the shell after the switch (checked on tear-down).
  EXPECT_TRUE(gateway_->wait_for([](const simgw::Stats& s) {
    return s.live_connections == 1 && s.live_depth_streams == 1 && s.live_trade_streams == 1;
  }));
}

TEST_F(ConnectFlow, TwoConnectsAtOnceRunOneAfterTheOther) {
  start_gateway();
  start_host(args_for_gateway());
  auto first = invoke_async("connect", R"({"symbol":"AAPL"})");
  auto second = invoke_async("connect", R"({"symbol":"NVDA"})");
  ASSERT_EQ(first.wait_for(30s), std::future_status::ready);
  ASSERT_EQ(second.wait_for(30s), std::future_status::ready);
  EXPECT_TRUE(first.get().ok);
  EXPECT_TRUE(second.get().ok);
  const auto statuses = shell_.events("connection-status");
  ASSERT_EQ(statuses.size(), 2u);
  const auto last = statuses.back().payload()["symbol"];
  EXPECT_NE(statuses.front().payload()["symbol"], last);
  const auto s = state();
  EXPECT_EQ(s["symbol"], last);
  EXPECT_EQ(s["connected"], true);
  EXPECT_TRUE(gateway_->wait_for([](const simgw::Stats& st) { return st.live_depth_streams == 1; }));
}

TEST_F(ConnectFlow, AnUnreachableGatewayLeavesTheStateAsDescribed) {
  start_host(args_for_gateway());
  const auto answer = invoke("connect", R"({"symbol":"IBM"})");
  EXPECT_FALSE(answer.ok);
  EXPECT_TRUE(answer.text.starts_with("IBKR connect failed: ")) << answer.text;
  // The page is told why, and a page that loads later reads it from the state.
  const auto events = shell_.events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].name, "connection-status");
  const auto status = events[0].payload();
  EXPECT_EQ(status["state"], "disconnected");
  EXPECT_EQ(status["reason"], answer.text);
  EXPECT_EQ(invoke("get_state").text,
            R"({"symbol":"IBM","connected":false,"depth":7,"ibkr_rows":10,"company_info":null,)"
            R"("feed":0,"state":"disconnected","reason":)" +
                events[0].payload()["reason"].dump() +
                R"(,"retry_in":null,"attempt":null,"venue_coverage":null,"tape_end":null,"recording":null,)"
                R"("tape":[]})");
  EXPECT_TRUE(shell_.titles().empty());
}

TEST_F(ConnectFlow, NoCompanyInformationStillStartsTheFeed) {
  simgw::Options options;
  options.contract_empty = true;
  start_gateway(options);
  start_host(args_for_gateway());
  ASSERT_TRUE(invoke("connect", R"({"symbol":"AAPL"})").ok);
  EXPECT_TRUE(shell_.events("company-info").empty());
  EXPECT_EQ(shell_.events("connection-status").size(), 1u);
  EXPECT_TRUE(state()["company_info"].is_null());
}

TEST_F(ConnectFlow, CompanyInformationIsStoredAndSentBeforeTheStatus) {
  start_gateway();
  start_host(args_for_gateway());
  ASSERT_TRUE(invoke("connect", R"({"symbol":"IBM"})").ok);
  const auto events = shell_.events();
  ASSERT_GE(events.size(), 2u);
  EXPECT_EQ(events[0].name, "company-info");
  EXPECT_EQ(events[0].json,
            R"({"long_name":"INTL BUSINESS MACHINES CORP","industry":"Technology","category":"Computers",)"
            R"("min_tick":0.01})");
  EXPECT_EQ(events[1].name, "connection-status");
  EXPECT_EQ(events[1].json,
            R"({"connected":true,"symbol":"IBM","ibkr_rows":35,"feed":1,"state":"connected",)"
            R"("reason":null,"retry_in":null,"attempt":null,"recording":null})");
  EXPECT_EQ(state()["company_info"], events[0].payload());
}

// A gateway that drops the connection: the feed stops at once (nothing of it reaches the page
// afterwards), the page is told why and when the next try comes, and the host connects again by
// itself to the same symbol.
TEST_F(ConnectFlow, ALostConnectionReconnectsByItself) {
  simgw::Options options;
  options.end_after = 30;  // every connection's depth stream ends with a close after 30 rows
  start_gateway(options);
  start_host(args_for_gateway());
  ASSERT_TRUE(invoke("connect", R"({"symbol":"AAPL"})").ok);
  auto statuses = [&] { return shell_.events("connection-status"); };
  ASSERT_TRUE(shell_.wait_for([](auto& ev) {
    return std::count_if(ev.begin(), ev.end(), [](auto& e) {
             return e.name == "connection-status" && e.payload()["state"] == "reconnecting";
           }) >= 1;
  }));
  const auto lost = statuses()[1];
  EXPECT_EQ(lost.payload()["state"], "reconnecting");
  EXPECT_EQ(lost.payload()["connected"], false);
  EXPECT_EQ(lost.payload()["retry_in"], 1);
  EXPECT_EQ(lost.payload()["attempt"], 1);
  EXPECT_EQ(lost.payload()["feed"], 1);
  EXPECT_THAT(lost.payload()["reason"].get<std::string>(), ::testing::HasSubstr("closed"));
  EXPECT_TRUE(ostrel::testing::wait_for_line(logs_, "IBKR connection lost: "));

  ASSERT_TRUE(shell_.wait_for(
      [](auto& ev) {
        return std::count_if(ev.begin(), ev.end(), [](auto& e) {
                 return e.name == "connection-status" && e.payload()["state"] == "connected";
               }) >= 2;
      },
      10s));
  const auto all = statuses();
  const auto back = std::find_if(all.begin() + 2, all.end(),
                                 [](auto& e) { return e.payload()["state"] == "connected"; });
  ASSERT_NE(back, all.end());
  EXPECT_EQ(back->payload()["symbol"], "AAPL");
  EXPECT_EQ(back->payload()["feed"], 2);
  EXPECT_GE(back->at - lost.at, 900ms);
  // A gateway gone for good: every retry fails, so a reconnect is under way until the user
  // acts.
  auto retries = [](const std::vector<RecordingShell::Event>& ev) {
    return std::count_if(ev.begin(), ev.end(), [](auto& e) {
      return e.name == "connection-status" && e.payload()["state"] == "reconnecting";
    });
  };
  const auto before_stop = retries(shell_.events());
  gateway_->stop();
  ASSERT_TRUE(shell_.wait_for([&](auto& ev) { return retries(ev) > before_stop; }));
  // The user's disconnect ends the retries for good: the reconnect says so, and nothing is
  // tried or shown after that.
  EXPECT_TRUE(invoke("disconnect").ok);
  EXPECT_TRUE(ostrel::testing::wait_for_line(logs_, "INFO ostrel_gui: Reconnect to AAPL stopped: the user acted"));
  EXPECT_EQ(statuses().back().payload()["state"], "disconnected");
  EXPECT_EQ(state()["connected"], false);
}

// "Retry now": a reconnect that waits its turn tries at once, and only one that waits.
TEST_F(ConnectFlow, RetryNowTriesAWaitingReconnectAtOnce) {
  start_gateway();
  start_host(args_for_gateway());
  EXPECT_EQ(invoke("retry_now").text, "No reconnect is waiting");
  ASSERT_TRUE(invoke("connect", R"({"symbol":"AAPL"})").ok);
  const std::uint16_t port = gateway_->port();
  gateway_->stop();
  // Each failed try waits twice as long as the one before: 1 s, 2 s, then 4 s.
  auto waiting = [](const RecordingShell::Event& e) {
    return e.name == "connection-status" && e.payload()["state"] == "reconnecting" &&
           e.payload()["retry_in"].is_number() && e.payload()["retry_in"] >= 4;
  };
  ASSERT_TRUE(
      shell_.wait_for([&](auto& ev) { return std::any_of(ev.begin(), ev.end(), waiting); }, 20s));
  simgw::Options options;
  options.port = port;
  options.rate = 200.0;
  gateway_->start(options);
  const auto asked = std::chrono::steady_clock::now();
  ASSERT_TRUE(invoke("retry_now").ok);
  ASSERT_TRUE(shell_.wait_for(
      [](auto& ev) {
        return std::count_if(ev.begin(), ev.end(), [](auto& e) {
                 return e.name == "connection-status" && e.payload()["state"] == "connected";
               }) >= 2;
      },
      10s));
  // Well before the 4 s the reconnect was waiting.
  EXPECT_LT(std::chrono::steady_clock::now() - asked, 3s);
  EXPECT_EQ(invoke("retry_now").text, "No reconnect is waiting");
}

TEST_F(ConnectFlow, ADisconnectDuringAConnectStopsOnlyWhatIsRegistered) {
  simgw::Options options;
  options.contract_silent = true;  // holds the flow in its company step until the bound
  start_gateway(options);
  start_host(args_for_gateway());
  auto connecting = invoke_async("connect", R"({"symbol":"AAPL"})");
  ASSERT_TRUE(gateway_->wait_for([](const simgw::Stats& s) { return s.req_contract_details == 1; }));
  const auto disconnected = invoke("disconnect");
  EXPECT_TRUE(disconnected.ok);
  EXPECT_EQ(state()["connected"], false);
  ASSERT_EQ(connecting.wait_for(30s), std::future_status::ready);
  EXPECT_TRUE(connecting.get().ok);
  EXPECT_EQ(state()["connected"], true);
}

}  // namespace
}  // namespace ostrel::gui::testing
