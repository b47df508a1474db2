// The headless host against a gateway that fails in every way the simulator can: each case must
// end with a clear log line, the right "connection-status" for the page, the connect lock free
// within its bound, and a next connect that works.

#include <asio/post.hpp>
#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <ranges>
#include <string>
#include <string_view>
#include <vector>

#include "feed_fixture.hpp"
#include "simgw/options.hpp"

namespace ostrel::gui::testing {
namespace {

using namespace std::chrono_literals;

// Far past any wait a healthy host makes, and past the 10 s bounds of a silent gateway: an answer
// later than this is a stall, not a slow machine. How fast the answers come is printed.
constexpr auto kNoStall = 20s;

void print_took(std::string_view what, std::chrono::milliseconds took) {
  fmt::print("{}: answered in {} ms\n", what, took.count());
}

class Faults : public FeedFixture {
 protected:
  // The page's view after a fault is dealt with: the next connect on a healthy gateway runs a
  // feed, and the connect lock is free again.
  void expect_next_connect_works() {
    simgw::Options healthy;
    healthy.rate = 200;
    start_gateway(healthy);
    shell_.clear();
    const auto answer = connect("IBM");
    ASSERT_TRUE(answer.ok) << answer.text;
    EXPECT_TRUE(connect_lock_free());
    EXPECT_TRUE(wait_for_status(true));
    EXPECT_TRUE(shell_.wait_for([](const auto& events) {
      return std::ranges::any_of(events, [](const auto& e) { return e.name == "depth-update"; });
    }));
    EXPECT_EQ(state()["connected"], true);
    EXPECT_TRUE(disconnect().ok);
  }

  // Rows at positions 0..n-1 in price order, best first, as the gateway keeps them.
  static void expect_consistent(const book::DepthBook& book, std::size_t rows) {
    auto check = [&](const book::BookSide& side, bool descending, const char* name) {
      SCOPED_TRACE(name);
      EXPECT_LE(side.size(), rows);
      std::int32_t expected_position = 0;
      std::optional<double> previous;
      for (const auto& [position, entry] : side) {
        EXPECT_EQ(position, expected_position++);
        if (previous) {
          if (descending) {
            EXPECT_LE(entry.price, *previous);
          } else {
            EXPECT_GE(entry.price, *previous);
          }
        }
        previous = entry.price;
      }
    };
    check(book.bids, true, "bids");
    check(book.asks, false, "asks");
    ASSERT_TRUE(book.best_bid() && book.best_ask());
    EXPECT_LT(*book.best_bid(), *book.best_ask());
  }

  static bool holds_marker(const book::DepthBook& book) {
    return std::ranges::any_of(
        book.asks, [](const auto& row) { return row.second.price == simgw::kBurstMarkerPrice; });
  }
};

struct ConnectFault {
  const char* name;
  std::optional<simgw::Options> gateway;  // none: nothing listens on the port
  const char* host;
  const char* error_part;
  std::chrono::milliseconds at_least;  // a bound the client waits out on purpose
  std::size_t id_retries;              // "Client ID {} in use, trying {}" lines
};

simgw::Options with(void (*set)(simgw::Options&)) {
  simgw::Options o;
  set(o);
  return o;
}

TEST_F(Faults, FailedConnectsAnswerWithinTheirBoundAndLeaveTheHostUsable) {
  const ConnectFault cases[] = {
      {"refused", std::nullopt, "127.0.0.1", "Connection refused", 0ms, 0},
      // .invalid never resolves, so no address outside loopback is ever tried.
      {"unresolvable", std::nullopt, "nosuchhost.invalid",
       "cannot resolve nosuchhost.invalid:", 0ms, 0},
      {"silent", with([](auto& o) { o.silent = true; }), "127.0.0.1", "timed out after 10 s",
       9500ms, 0},
      // A close is taken for "id in use" once: one more id, not ten.
      {"closed in handshake", with([](auto& o) { o.close_in_handshake = true; }), "127.0.0.1",
       "early eof", 0ms, 1},
      {"every id taken", with([](auto& o) { o.taken = {7, 8, 9, 10, 11, 12, 13, 14, 15, 16}; }),
       "127.0.0.1", "client id 16 already in use", 0ms, 9},
  };
  start_gateway();  // only to reserve a port for the whole table
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.gateway) {
      start_gateway(*c.gateway);
    } else {
      gateway_.reset();
    }
    config::Args args = args_for_gateway();
    args.host = c.host;
    start_host(args);
    shell_.clear();
    logs_.clear();

    const auto answer = connect("ibm");
    EXPECT_FALSE(answer.ok);
    EXPECT_TRUE(answer.text.starts_with("IBKR connect failed: ")) << answer.text;
    EXPECT_NE(answer.text.find(c.error_part), std::string::npos) << answer.text;
    print_took(fmt::format("failed connect, {}", c.name), answer.took);
    EXPECT_GE(answer.took, c.at_least);
    EXPECT_LE(answer.took, c.at_least + kNoStall);
    EXPECT_TRUE(connect_lock_free());

    // The page gets the answer and a status that says why; the state says disconnected, with
    // the symbol.
    const auto events = shell_.events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].name, "connection-status");
    EXPECT_EQ(events[0].payload()["state"], "disconnected");
    EXPECT_EQ(events[0].payload()["reason"], answer.text);
    const auto s = state();
    EXPECT_EQ(s["connected"], false);
    EXPECT_EQ(s["symbol"], "IBM");
    EXPECT_TRUE(s["company_info"].is_null());
    EXPECT_EQ(count_lines_starting("WARN ostrel::ibkr: Client ID "), c.id_retries);
    EXPECT_TRUE(has_line_starting(fmt::format(
        "INFO ostrel::ibkr: Connecting to IBKR at {}:{} (client_id=7)", c.host, port_)));
    EXPECT_FALSE(has_line_starting("INFO ostrel::ibkr: Connected to IBKR"));

    if (c.host == std::string("127.0.0.1")) {
      expect_next_connect_works();
    } else {
      // The address is fixed for the host's life: a second try fails the same way, as promptly.
      const auto again = connect("IBM");
      EXPECT_FALSE(again.ok);
      EXPECT_NE(again.text.find(c.error_part), std::string::npos) << again.text;
      EXPECT_TRUE(connect_lock_free());
    }
  }
}

struct DetailsFault {
  const char* name;
  void (*set)(simgw::Options&);
  const char* line_prefix;
  std::chrono::milliseconds at_least;  // a bound the client waits out on purpose
};

TEST_F(Faults, ContractDetailsFailuresStillStartTheFeed) {
  const DetailsFault cases[] = {
      {"error", [](auto& o) { o.contract_error = true; },
       "WARN ostrel::ibkr: Failed to fetch contract details for IBM: [200] No security definition",
       0ms},
      {"empty", [](auto& o) { o.contract_empty = true; },
       "WARN ostrel::ibkr: No contract details found for IBM", 0ms},
      {"silent", [](auto& o) { o.contract_silent = true; },
       "WARN ostrel::ibkr: Failed to fetch contract details for IBM: ", 9500ms},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    simgw::Options options;
    options.rate = 200;
    c.set(options);
    start_gateway(options);
    start_host(args_for_gateway());
    shell_.clear();
    logs_.clear();

    const auto answer = connect("IBM");
    ASSERT_TRUE(answer.ok) << answer.text;
    print_took(fmt::format("connect with contract details {}", c.name), answer.took);
    EXPECT_GE(answer.took, c.at_least);
    EXPECT_LE(answer.took, c.at_least + kNoStall);
    EXPECT_TRUE(connect_lock_free());
    EXPECT_TRUE(has_line_starting(c.line_prefix));
    EXPECT_TRUE(shell_.events("company-info").empty());
    ASSERT_EQ(statuses().size(), 1u);
    EXPECT_EQ(statuses()[0]["connected"], true);
    EXPECT_TRUE(state()["company_info"].is_null());
    EXPECT_TRUE(wait_for_book([](const auto& b) { return b.update_count > 0; }));
    EXPECT_TRUE(disconnect().ok);

    expect_next_connect_works();
    EXPECT_EQ(shell_.events("company-info").size(), 1u);
  }
}

TEST_F(Faults, RefusedDepthRequestEndsTheFeedForThePage) {
  struct Refusal {
    int code;
    double after;  // seconds of book before the refusal; 0: instead of any row
    const char* reason;
  };
  const Refusal cases[] = {
      {309, 0, "Failed to subscribe to market depth for IBM: [309]"},
      {354, 0, "Failed to subscribe to market depth for IBM: [354]"},
      {10092, 0, "Failed to subscribe to market depth for IBM: [10092]"},
      // Long after the refusal window: a refusal all the same.
      {10092, 2.5, "Market depth for IBM refused: [10092]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reason);
    simgw::Options options;
    options.depth_error = c.code;
    options.depth_error_after = c.after;
    options.trade_rate = 20;
    start_gateway(options);
    start_host(args_for_gateway());
    shell_.clear();
    logs_.clear();

    const auto answer = connect("IBM");
    ASSERT_TRUE(answer.ok) << answer.text;
    EXPECT_TRUE(connect_lock_free());
    ASSERT_TRUE(wait_for_status(false));
    const auto status = statuses();
    ASSERT_EQ(status.size(), 2u);
    EXPECT_EQ(status[0]["connected"], true);
    // Asking again would not help: the feed stops, and the page shows why.
    EXPECT_EQ(status[1]["connected"], false);
    EXPECT_EQ(status[1]["state"], "disconnected");
    EXPECT_TRUE(status[1]["reason"].get<std::string>().starts_with(c.reason)) << status[1];
    EXPECT_TRUE(has_line_starting(std::string("ERROR ostrel::ibkr: ") + c.reason));
    EXPECT_TRUE(has_line("INFO ostrel_gui: IBKR depth stream ended"));
    EXPECT_EQ(state()["connected"], false);
    ASSERT_FALSE(shell_.titles().empty());
    EXPECT_EQ(shell_.titles().back(), "Varnet");
    const bool late = c.after > 0;
    EXPECT_EQ(has_line("INFO ostrel::ibkr: Market depth subscription active for IBM"), late);
    EXPECT_EQ(shell_.events("depth-update").empty(), !late);
    // The prints stop with the feed, and no retry comes.
    const auto prints = shell_.events("trade-update").size();
    std::this_thread::sleep_for(2500ms);
    EXPECT_EQ(shell_.events("trade-update").size(), prints);
    EXPECT_EQ(gateway_->stats().req_mkt_depth, 1u);
    EXPECT_EQ(statuses().size(), 2u);

    expect_next_connect_works();
  }
}

// The tape's request refused, at once or after prints: the tape stops with the reason while the
// book goes on.
TEST_F(Faults, RefusedTradeRequestStopsOnlyTheTape) {
  for (const double after : {0.0, 2.5}) {
    SCOPED_TRACE(after);
    simgw::Options options;
    options.rate = 200;
    options.trade_rate = 20;
    options.trade_error = 10092;
    options.trade_error_after = after;
    start_gateway(options);
    start_host(args_for_gateway());
    shell_.clear();
    logs_.clear();

    ASSERT_TRUE(connect("IBM").ok);
    ASSERT_TRUE(shell_.wait_for(
        [](const auto& events) {
          return std::ranges::any_of(events, [](const auto& e) { return e.name == "tape-ended"; });
        },
        10s));
    const auto ended = shell_.events("tape-ended");
    ASSERT_EQ(ended.size(), 1u);
    const std::string reason = ended[0].payload()["reason"];
    EXPECT_TRUE(reason.starts_with(after > 0 ? "Trades for IBM refused: [10092]"
                                             : "Failed to subscribe to trades for IBM: [10092]"))
        << reason;
    EXPECT_EQ(shell_.events("trade-update").empty(), after == 0);
    EXPECT_EQ(state()["tape_end"], reason);

    const auto prints = shell_.events("trade-update").size();
    const auto book = with_book([](auto& b) { return b.update_count; });
    std::this_thread::sleep_for(1s);
    EXPECT_EQ(shell_.events("trade-update").size(), prints);
    EXPECT_GT(with_book([](auto& b) { return b.update_count; }), book);
    EXPECT_EQ(state()["connected"], true);
    EXPECT_EQ(statuses().size(), 1u);
    EXPECT_EQ(gateway_->stats().req_tick_by_tick, 1u);
    EXPECT_TRUE(disconnect().ok);
    // The next feed's tape starts afresh.
    expect_next_connect_works();
    EXPECT_TRUE(state()["tape_end"].is_null());
  }
}

TEST_F(Faults, ResetsMidStreamEmptyTheBookBeforeItIsRebuilt) {
  simgw::Options options;
  options.burst = 30000;
  options.reset_every = 2500;
  start_gateway(options);
  start_host(args_for_gateway());
  ASSERT_TRUE(connect("IBM").ok);
  ASSERT_TRUE(wait_for_book(holds_marker));

  // The log names the first reset and counts the rest.
  EXPECT_EQ(count_lines_starting("WARN ostrel::ibkr: Depth error for IBM: [317] "), 1u);
  const auto sent = gateway_->stats().depth_messages_sent;
  const auto count = with_book([](auto& b) { return b.update_count; });
  // A reset that left old rows behind would show as more rows than asked or prices out of order.
  with_book([](auto& b) {
    expect_consistent(b, static_cast<std::size_t>(b.max_rows()));
    return 0;
  });
  // The page gets the final count on the next tick, and the feed is still up.
  std::uint64_t resets = 0;
  EXPECT_TRUE(shell_.wait_for([&](const std::vector<RecordingShell::Event>& events) {
    const auto last = std::ranges::find(events | std::views::reverse, std::string("depth-update"),
                                        &RecordingShell::Event::name);
    if (last == events.rend() || last->payload()["update_count"] != count) return false;
    resets = last->payload()["resets"].get<std::uint64_t>();
    return true;
  }));
  // Every reset reached the book as one update of its own: nothing was lost or added.
  EXPECT_GE(resets, 10u);
  EXPECT_EQ(count, sent + resets);
  EXPECT_EQ(statuses().size(), 1u);
  EXPECT_EQ(state()["connected"], true);
}

TEST_F(Faults, MalformedFrameIsSkippedAndTheStreamGoesOn) {
  simgw::Options options;
  options.burst = 20000;
  options.garbage_after = 500;
  start_gateway(options);
  start_host(args_for_gateway());
  ASSERT_TRUE(connect("IBM").ok);
  ASSERT_TRUE(wait_for_book(holds_marker));

  EXPECT_TRUE(has_line_starting("WARN ostrel::ibkr: Skipped a malformed IBKR message: "));
  EXPECT_EQ(with_book([](auto& b) { return b.update_count; }),
            gateway_->stats().depth_messages_sent);
  with_book([](auto& b) {
    expect_consistent(b, static_cast<std::size_t>(b.max_rows()));
    return 0;
  });
  EXPECT_EQ(statuses().size(), 1u);
  EXPECT_EQ(state()["connected"], true);
}

struct StreamEnd {
  const char* name;
  void (*set)(simgw::Options&);
  std::uint64_t rows_applied;
  const char* line_prefix;
};

TEST_F(Faults, LostConnectionMidBurstEndsTheFeedForThePage) {
  const StreamEnd cases[] = {
      {"socket closed", [](auto& o) { o.end_after = 50000; }, 50000,
       "WARN ostrel::ibkr: IBKR connection to 127.0.0.1:"},
      {"oversized frame", [](auto& o) { o.oversize_after = 20000; }, 20000,
       "ERROR ostrel::ibkr: Closing IBKR connection to 127.0.0.1:"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    simgw::Options options;
    options.burst = 200000;
    c.set(options);
    start_gateway(options);
    start_host(args_for_gateway());
    shell_.clear();
    logs_.clear();

    ASSERT_TRUE(connect("IBM").ok);
    ASSERT_TRUE(wait_for_status(false, 20s));
    EXPECT_TRUE(has_line_starting(c.line_prefix));
    EXPECT_TRUE(has_line("WARN ostrel::ibkr: Market depth stream ended for IBM"));
    EXPECT_TRUE(has_line("INFO ostrel_gui: IBKR depth stream ended"));
    // Every row that came before the break was applied.
    EXPECT_EQ(with_book([](auto& b) { return b.update_count; }), c.rows_applied);
    const auto status = statuses();
    ASSERT_EQ(status.size(), 2u);
    EXPECT_EQ(status[1]["connected"], false);
    EXPECT_EQ(state()["connected"], false);
    EXPECT_TRUE(connect_lock_free());

    expect_next_connect_works();
  }
}

TEST_F(Faults, StalledGatewayDoesNotHoldUpDisconnectOrTheNextConnect) {
  simgw::Options options;
  options.rate = 200;
  options.trade_rate = 50;
  options.stall = true;
  start_gateway(options);
  start_host(args_for_gateway());
  ASSERT_TRUE(connect("IBM").ok);
  ASSERT_TRUE(wait_for_book([](const auto& b) { return b.update_count > 50; }));

  // The gateway reads nothing more from us: the cancels pile up unread.
  const auto stopped = disconnect();
  EXPECT_TRUE(stopped.ok);
  print_took("disconnect from a stalled gateway", stopped.took);
  EXPECT_LE(stopped.took, kNoStall);
  EXPECT_EQ(statuses().back()["connected"], false);

  const auto again = connect("MSFT");
  ASSERT_TRUE(again.ok) << again.text;
  print_took("connect after a stalled gateway", again.took);
  EXPECT_LE(again.took, kNoStall);
  EXPECT_TRUE(connect_lock_free());
  EXPECT_TRUE(wait_for_status(true));
  // The stalled connection is closed from our side once its tasks have let go of it.
  EXPECT_TRUE(gateway_->wait_for([](const auto& s) { return s.live_connections == 1; }, 10s));
  EXPECT_TRUE(disconnect().ok);
}

TEST_F(Faults, QuietMarketReconnectsCloseTheOldConnection) {
  // Outside trading hours: the opening book, then no row and no print for a long time.
  simgw::Options options;
  options.rate = 0;
  options.trade_rate = 0;
  start_gateway(options);
  start_host(args_for_gateway());
  for (int i = 0; i < 11; ++i) {
    SCOPED_TRACE(i);
    const auto answer = connect(i % 2 == 0 ? "IBM" : "MSFT");
    ASSERT_TRUE(answer.ok) << answer.text;
    EXPECT_FALSE(has_line_starting("WARN ostrel::ibkr: Client ID "));
    ASSERT_TRUE(wait_for_book([](const auto& b) { return b.update_count > 0; }));
    ASSERT_TRUE(disconnect().ok);
    // A stopped feed lets go of its connection without waiting for the market to move; else
    // each reconnect holds one more client id, and the eleventh finds them all taken.
    EXPECT_TRUE(gateway_->wait_for(
        [](const auto& s) {
          return s.live_connections == 0 && s.live_depth_streams == 0 && s.live_trade_streams == 0;
        },
        5s));
    logs_.clear();
  }
}

// A page that cannot keep up: emit blocks the publisher once, for a while.
class SlowShell : public RecordingShell {
 public:
  void emit_feed(std::uint64_t feed, std::string event, std::string payload_json) override {
    if (event == "depth-update" && block_next.exchange(false)) std::this_thread::sleep_for(3s);
    RecordingShell::emit_feed(feed, std::move(event), std::move(payload_json));
  }
  std::atomic<bool> block_next{false};
};

TEST_F(Faults, SlowPageLosesNothingOnceTheBacklogDrains) {
  // More than the sockets, the client's buffer and the channel hold together.
  constexpr std::uint64_t kBurst = 1000000;
  for (const bool hold_runtime : {true, false}) {
    SCOPED_TRACE(hold_runtime ? "runtime held" : "emit blocks");
    simgw::Options options;
    options.burst = kBurst;
    start_gateway(options);
    start_host(args_for_gateway());
    SlowShell slow;
    slow.block_next = !hold_runtime;
    app_.shell = &slow;

    ASSERT_TRUE(connect("IBM").ok);
    auto stall = [&] {
      std::this_thread::sleep_for(2500ms);
      // The bound reached the gateway: it holds back rather than we drop.
      EXPECT_LT(gateway_->stats().depth_messages_sent, kBurst);
    };
    if (hold_runtime) {
      // The host's one thread busy elsewhere: no task reads or applies meanwhile.
      asio::post(runtime_.executor(), stall);
    } else {
      stall();
    }

    ASSERT_TRUE(wait_for_book(holds_marker, 30s));
    EXPECT_EQ(with_book([](auto& b) { return b.update_count; }),
              gateway_->stats().depth_messages_sent);
    EXPECT_EQ(state()["connected"], true);
    EXPECT_TRUE(disconnect().ok);
    app_.shell = &shell_;
  }
}

}  // namespace
}  // namespace ostrel::gui::testing
