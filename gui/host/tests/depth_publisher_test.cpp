#include "depth_publisher.hpp"

#include "connect_flow.hpp"

#include "recording_shell.hpp"
#include "rt/runtime.hpp"
#include "testing/async_run.hpp"
#include "testing/log_capture.hpp"

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>

#include <gtest/gtest.h>

#include <future>

namespace ostrel::gui {
namespace {

using namespace std::chrono_literals;
using book::DepthOperation;
using book::DepthSide;
using book::DepthUpdate;

// Runs the publisher on a hand-fed channel, without a gateway, its emission grid on a clock the
// test moves.
class DepthPublisherTest : public ::testing::Test {
 protected:
  DepthPublisherTest() {
    config::Args args = config::default_args();
    state_ = std::make_shared<AppState>(runtime_.executor(), args);
    auto [tx, rx] = rt::make_channel<ibkr::DepthEvent>(runtime_.executor(), 1000);
    tx_.emplace(std::move(tx));
    rx_.emplace(std::move(rx));
    auto [stop_tx, stop_rx] = rt::make_watch(runtime_.executor(), false);
    stop_tx_.emplace(std::move(stop_tx));
    stop_rx_.emplace(std::move(stop_rx));
  }

  // The tasks use the shell and the channels: stop them before those go.
  ~DepthPublisherTest() override { runtime_.stop(); }

  // As the connect flow leaves it: feed 1 is the one running and shown, its depth side run as
  // the flow runs it (the publisher, then what its end calls for).
  void start() {
    AppHandle app{&shell_, runtime_.executor()};
    shell_.begin_feed(kFeed);
    run([&]() -> asio::awaitable<void> {
      state_->status.connected = true;
      state_->status.feed = kFeed;
      state_->status.state = FeedState::Connected;
      co_return;
    });
    FeedContext feed{kFeed, state_->generation, "ABAT"};
    task_ = rt::spawn(runtime_.executor(), [app, state = state_, feed, rx = std::move(*rx_),
                                            stop = std::move(*stop_rx_), clock = clock_]() mutable {
      return run_feed(app, state, feed, std::move(rx), std::move(stop), clock);
    });
  }
  static constexpr std::uint64_t kFeed = 1;

  // A loopback port with nothing listening on it.
  static std::uint16_t closed_port() {
    asio::io_context io;
    asio::ip::tcp::acceptor probe(io, {asio::ip::make_address("127.0.0.1"), 0});
    return probe.local_endpoint().port();
  }

  template <class P>
  static bool eventually(P done) {
    for (int i = 0; i < 5000 && !done(); ++i) std::this_thread::sleep_for(1ms);
    return done();
  }

  // The publisher has taken the tick at `t0 + n` periods and everything queued before it, and
  // waits for the next one.
  bool parked_after_tick(int n) {
    return eventually([&] { return clock_->waiting_for() == t0_ + (n + 1) * kEmitPeriod; });
  }

  // Moves the clock onto the tick the publisher waits for and sees it taken.
  bool tick() {
    std::optional<rt::TickClock::Clock::time_point> next;
    if (!eventually([&] {
          next = clock_->waiting_for();
          return next && *next > clock_->now();
        })) {
      return false;
    }
    clock_->advance(*next - clock_->now());
    return eventually([&] { return clock_->waiting_for() == *next + kEmitPeriod; });
  }

  // The book has taken `n` updates.
  bool applied(std::uint64_t n) {
    return eventually([&] {
      std::uint64_t count = 0;
      run([&]() -> asio::awaitable<void> {
        count = state_->book.update_count;
        co_return;
      });
      return count == n;
    });
  }

  template <class F>
  void run(F&& f) {
    std::promise<void> done;
    rt::spawn(runtime_.executor(), [&]() -> asio::awaitable<void> {
      co_await f();
      done.set_value();
    });
    ASSERT_EQ(done.get_future().wait_for(20s), std::future_status::ready);
  }

  void send(std::vector<ibkr::DepthEvent> events) {
    run([&]() -> asio::awaitable<void> {
      for (auto& e : events) co_await tx_->send(std::move(e));
    });
  }

  bool task_ends() {
    for (int i = 0; i < 200 && !task_.finished(); ++i) std::this_thread::sleep_for(10ms);
    return task_.finished();
  }

  static DepthUpdate row(DepthSide side, std::int32_t pos, double price, std::int64_t size,
                         std::string mm = "NSDQ", DepthOperation op = DepthOperation::Insert) {
    return DepthUpdate{std::move(mm), price, size, pos, side, op};
  }

  ostrel::testing::LogCapture logs_;
  rt::Runtime runtime_;
  testing::RecordingShell shell_;
  std::shared_ptr<AppState> state_;
  std::optional<rt::Sender<ibkr::DepthEvent>> tx_;
  std::optional<rt::Receiver<ibkr::DepthEvent>> rx_;
  std::optional<rt::WatchSender<bool>> stop_tx_;
  std::optional<rt::WatchReceiver<bool>> stop_rx_;
  std::shared_ptr<rt::ManualClock> clock_ = std::make_shared<rt::ManualClock>();
  const rt::TickClock::Clock::time_point t0_ = clock_->now();  // the first tick
  rt::TaskHandle task_;
};

TEST_F(DepthPublisherTest, NothingIsEmittedBeforeTheFirstUpdate) {
  start();
  ASSERT_TRUE(parked_after_tick(0));
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(tick());
  EXPECT_TRUE(shell_.events().empty());
  send({row(DepthSide::Bid, 0, 10.0, 100)});
  ASSERT_TRUE(tick());
  const auto events = shell_.events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].payload()["update_count"], 1);
}

TEST_F(DepthPublisherTest, ABurstWithinOnePeriodGivesOneEventCountingEveryUpdate) {
  start();
  ASSERT_TRUE(parked_after_tick(0));
  std::vector<ibkr::DepthEvent> burst{row(DepthSide::Bid, 0, 100.0, 100),
                                      row(DepthSide::Ask, 0, 100.1, 100)};
  for (int i = 2; i < 10000; ++i) {
    burst.emplace_back(row(i % 2 ? DepthSide::Bid : DepthSide::Ask, 0, 100.0 + (i % 7) * 0.01,
                           100 + i, "ARCA", DepthOperation::Update));
  }
  send(std::move(burst));
  ASSERT_TRUE(tick());
  ASSERT_TRUE(tick());  // nothing new: nothing more
  const auto events = shell_.events("depth-update");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].payload()["update_count"], 10000);
}

// Updates applied one by one between ticks go out once a tick, each event carrying all that came
// since the one before. (The rate on the real clock is measured in bench/.)
TEST_F(DepthPublisherTest, AFastFeedIsPacedToOneEventATick) {
  send({row(DepthSide::Bid, 0, 100.0, 100)});
  start();
  ASSERT_TRUE(parked_after_tick(0));
  std::uint64_t sent = 1;
  for (int t = 0; t < 10; ++t) {
    for (int i = 0; i < 5; ++i) {
      send({row(DepthSide::Bid, 0, 100.0 + i * 0.01, 100, "NSDQ", DepthOperation::Update)});
      ASSERT_TRUE(applied(++sent));
      clock_->advance(kEmitPeriod / 10);
    }
    ASSERT_TRUE(tick());
  }
  const auto events = shell_.events("depth-update");
  ASSERT_EQ(events.size(), 11u);
  for (std::size_t k = 0; k < events.size(); ++k) {
    EXPECT_EQ(events[k].payload()["update_count"], 1 + 5 * k) << k;
  }
}

TEST_F(DepthPublisherTest, ADepthChangeWithoutUpdatesEmitsOnceAtTheNewDepth) {
  send({row(DepthSide::Bid, 0, 10.00, 100), row(DepthSide::Bid, 1, 9.99, 200),
        row(DepthSide::Bid, 2, 9.98, 300)});
  start();
  ASSERT_TRUE(shell_.wait_for([](auto& ev) { return ev.size() == 1; }));
  EXPECT_EQ(shell_.events()[0].payload()["bids"].size(), 3u);
  run([&]() -> asio::awaitable<void> {
    state_->depth = 2;
    state_->depth_changed = true;
    co_return;
  });
  ASSERT_TRUE(tick());
  ASSERT_TRUE(tick());
  const auto events = shell_.events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[1].payload()["bids"].size(), 2u);
  bool changed = true;
  run([&]() -> asio::awaitable<void> {
    changed = state_->depth_changed;
    co_return;
  });
  EXPECT_FALSE(changed);
}

TEST_F(DepthPublisherTest, AnEmptyBookEventHasNullsAndNeutralPressure) {
  send({row(DepthSide::Bid, 0, 10.0, 100), row(DepthSide::Bid, 0, 0, 0, "", DepthOperation::Delete)});
  start();
  ASSERT_TRUE(shell_.wait_for([](auto& ev) { return !ev.empty(); }));
  EXPECT_EQ(shell_.events()[0].json,
            R"({"bids":[],"asks":[],"spread":null,"best_bid":null,"best_ask":null,)"
            R"("update_count":2,"pressure":1.0,"pressure_z":null,"cumulative_delta":0.0,)"
            R"("upticks":0,"downticks":0,"resets":0})");
}

TEST_F(DepthPublisherTest, EventCarriesTheWholeVisibleBookAndStatistics) {
  send({row(DepthSide::Bid, 0, 187.25, 300, "NYSE"), row(DepthSide::Bid, 1, 187.25, 100, "ARCA"),
        row(DepthSide::Ask, 0, 187.27, 200, "BATS")});
  start();
  ASSERT_TRUE(shell_.wait_for([](auto& ev) { return !ev.empty(); }));
  const auto event = shell_.events()[0];
  EXPECT_TRUE(event.json.starts_with(
      R"({"bids":[{"price":187.25,"total_size":400,"exchanges":[["NYSE",300],["ARCA",100]],)"
      R"("pull_stack":0}],"asks":[{"price":187.27,"total_size":200,"exchanges":[["BATS",200]],)"
      R"("pull_stack":0}],"spread":)"))
      << event.json;
  const auto p = event.payload();
  EXPECT_EQ(p["best_ask"], 187.27);
  EXPECT_DOUBLE_EQ(p["spread"].get<double>(), 187.27 - 187.25);
  EXPECT_EQ(p["pressure"], 2.0);
}

// Prints the trade publisher noted reach the next emission: a level that lost only what traded
// there is not pulled, one that lost more is, and the prints are taken once.
TEST_F(DepthPublisherTest, LevelsCarryWhatWasPulledOrStackedPrintsAside) {
  send({row(DepthSide::Bid, 0, 10.00, 1000), row(DepthSide::Bid, 1, 9.99, 500),
        row(DepthSide::Ask, 0, 10.01, 300)});
  start();
  ASSERT_TRUE(shell_.wait_for([](auto& ev) { return ev.size() == 1; }));
  EXPECT_EQ(shell_.events()[0].payload()["bids"][0]["pull_stack"], 0);
  run([&]() -> asio::awaitable<void> {
    state_->recent_prints.add(10.00, 600);
    co_return;
  });
  send({row(DepthSide::Bid, 0, 10.00, 400, "NSDQ", DepthOperation::Update),
        row(DepthSide::Bid, 1, 9.99, 100, "NSDQ", DepthOperation::Update),
        row(DepthSide::Ask, 0, 10.01, 900, "NSDQ", DepthOperation::Update)});
  ASSERT_TRUE(applied(6));
  ASSERT_TRUE(tick());
  send({row(DepthSide::Bid, 1, 9.99, 100, "ARCA", DepthOperation::Update)});
  ASSERT_TRUE(applied(7));
  ASSERT_TRUE(tick());
  const auto events = shell_.events("depth-update");
  ASSERT_EQ(events.size(), 3u);
  for (std::size_t k : {1u, 2u}) {
    const auto p = events[k].payload();
    EXPECT_EQ(p["bids"][0]["pull_stack"], 0) << k;     // eaten by the print
    EXPECT_EQ(p["bids"][1]["pull_stack"], -400) << k;  // pulled
    EXPECT_EQ(p["asks"][0]["pull_stack"], 600) << k;   // stacked
  }
  run([&]() -> asio::awaitable<void> {
    EXPECT_TRUE(state_->recent_prints.empty());
    co_return;
  });
}

// Marks measure ten seconds: on a book that stands still they go once the window has left their
// change behind, drawn again without a new update count or a step of the figures. Prints are
// taken on the same clock, drawn or not.
TEST_F(DepthPublisherTest, MarksExpireAndPrintsAreTakenOnAStillBook) {
  send({row(DepthSide::Bid, 0, 10.00, 1000), row(DepthSide::Ask, 0, 10.01, 300)});
  start();
  ASSERT_TRUE(shell_.wait_for([](auto& ev) { return ev.size() == 1; }));
  send({row(DepthSide::Bid, 0, 10.00, 400, "NSDQ", DepthOperation::Update)});
  ASSERT_TRUE(applied(3));
  ASSERT_TRUE(tick());
  const auto pulled = shell_.events("depth-update").back().payload();
  ASSERT_EQ(pulled["bids"][0]["pull_stack"], -600);

  // A flood of prints at prices the book does not show, while nothing else moves.
  run([&]() -> asio::awaitable<void> {
    for (int i = 0; i < 3000; ++i) state_->recent_prints.add(20.0 + i * 0.01, 100);
    co_return;
  });
  ASSERT_TRUE(tick());
  run([&]() -> asio::awaitable<void> {
    EXPECT_TRUE(state_->recent_prints.empty());
    co_return;
  });

  for (int i = 0; i < 120; ++i) ASSERT_TRUE(tick());
  const auto events = shell_.events("depth-update");
  const auto last = events.back().payload();
  EXPECT_EQ(last["bids"][0]["pull_stack"], 0);
  EXPECT_EQ(last["update_count"], 3);
  EXPECT_EQ(last["cumulative_delta"], pulled["cumulative_delta"]);
  EXPECT_EQ(last["pressure_z"], pulled["pressure_z"]);
  // A drawing a second while the mark showed, none once it had gone.
  EXPECT_GE(events.size(), 10u);
  EXPECT_LE(events.size(), 15u);
}

TEST_F(DepthPublisherTest, AResetEmptiesBothSidesInOrderWithTheUpdates) {
  send({row(DepthSide::Bid, 0, 10.0, 100), row(DepthSide::Ask, 0, 10.1, 100), book::DepthReset{},
        row(DepthSide::Ask, 0, 10.2, 50)});
  start();
  ASSERT_TRUE(shell_.wait_for([](auto& ev) { return !ev.empty(); }));
  const auto p = shell_.events()[0].payload();
  EXPECT_TRUE(p["bids"].empty());
  ASSERT_EQ(p["asks"].size(), 1u);
  EXPECT_EQ(p["asks"][0]["price"], 10.2);
  EXPECT_EQ(p["update_count"], 4);
  EXPECT_EQ(p["resets"], 1);
}

// Rows the book cannot take (a delete past the list) and rows that were never rows (an unknown
// code) are named once per feed; the page sees only the true book.
TEST_F(DepthPublisherTest, IgnoredRowsAreNamedOnceAndChangeNothing) {
  std::vector<ibkr::DepthEvent> events{row(DepthSide::Bid, 0, 10.0, 100)};
  for (int i = 0; i < 50; ++i) {
    events.emplace_back(row(DepthSide::Bid, 5 + i, 9.0, 100, "NSDQ", DepthOperation::Delete));
    events.emplace_back(book::IgnoredDepthRow{"operation code 7"});
  }
  send(std::move(events));
  start();
  ASSERT_TRUE(shell_.wait_for([](auto& ev) { return !ev.empty(); }));
  const auto p = shell_.events()[0].payload();
  ASSERT_EQ(p["bids"].size(), 1u);
  EXPECT_EQ(p["update_count"], 1);
  const auto lines = logs_.lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].starts_with("WARN ostrel_gui: Ignored a depth row for ABAT: ")) << lines[0];
  EXPECT_NE(lines[0].find("position 5"), std::string::npos) << lines[0];
}

// Rows past the end of a side are kept, the gap padded and not shown; the first is named, the
// others counted when the feed ends.
TEST_F(DepthPublisherTest, RowsPastTheEndAreKeptNamedOnceAndCounted) {
  send({row(DepthSide::Bid, 2, 10.0, 100, "NSDQ", DepthOperation::Update),
        row(DepthSide::Ask, 0, 10.2, 50, "ARCA", DepthOperation::Update),
        row(DepthSide::Ask, 3, 10.3, 70, "IEX"), row(DepthSide::Bid, 0, 10.1, 20, "BATS")});
  start();
  ASSERT_TRUE(shell_.wait_for([](auto& ev) { return !ev.empty(); }));
  const auto p = shell_.events()[0].payload();
  EXPECT_EQ(p["update_count"], 4);
  ASSERT_EQ(p["bids"].size(), 2u);
  EXPECT_EQ(p["bids"][0]["price"], 10.1);
  EXPECT_EQ(p["bids"][1]["price"], 10.0);
  ASSERT_EQ(p["asks"].size(), 2u);
  EXPECT_EQ(p["best_ask"], 10.2);
  stop_tx_->send(true);
  ASSERT_TRUE(task_ends());
  std::vector<std::string> kept;
  for (const auto& line : logs_.lines()) {
    if (line.find("past the end") != std::string::npos) kept.push_back(line);
  }
  ASSERT_EQ(kept.size(), 2u) << ::testing::PrintToString(logs_.lines());
  EXPECT_EQ(kept[0],
            "INFO ostrel_gui: Kept a depth row for ABAT addressed past the end of the bid side: "
            "update at position 2 while it held 0 rows; the gap is held by empty rows, later "
            "ones are counted");
  EXPECT_EQ(kept[1],
            "INFO ostrel_gui: Kept 3 depth rows for ABAT addressed past the end of their side");
}

// 1100: the gateway lost its server, the feed shows "offline" until 1102 says it is back.
TEST_F(DepthPublisherTest, ConnectivityNoticesChangeTheShownState) {
  run([&]() -> asio::awaitable<void> {
    state_->symbol = "ABAT";
    co_return;
  });
  start();
  send({ibkr::ConnectivityNotice{1100, "Connectivity between IB and TWS has been lost."}});
  ASSERT_TRUE(shell_.wait_for([](auto& ev) { return ev.size() == 1; }));
  send({ibkr::ConnectivityNotice{1102, "restored - data maintained"}});
  ASSERT_TRUE(shell_.wait_for([](auto& ev) { return ev.size() == 2; }));
  const auto events = shell_.events("connection-status");
  EXPECT_EQ(events[0].payload()["state"], "offline");
  EXPECT_EQ(events[0].payload()["connected"], true);
  EXPECT_EQ(events[1].payload()["state"], "connected");
  EXPECT_FALSE(task_.finished());
}

// The venues the book covers go to the page at once and stay for a page that loads later.
TEST_F(DepthPublisherTest, VenueCoverageReachesThePageAndTheState) {
  start();
  send({ibkr::VenueCoverage{{"IEX", "ARCA"}, {"CHX"}, {"NSDQ"}}});
  ASSERT_TRUE(shell_.wait_for([](auto& ev) { return ev.size() == 1; }));
  const auto events = shell_.events();
  EXPECT_EQ(events[0].name, "venue-coverage");
  EXPECT_EQ(events[0].json, R"({"depth":["IEX","ARCA"],"top":["CHX"],"missing":["NSDQ"]})");
  std::optional<ibkr::VenueCoverage> kept;
  run([&]() -> asio::awaitable<void> {
    kept = state_->venue_coverage;
    co_return;
  });
  EXPECT_EQ(kept, (ibkr::VenueCoverage{{"IEX", "ARCA"}, {"CHX"}, {"NSDQ"}}));
  EXPECT_FALSE(task_.finished());
}

TEST_F(DepthPublisherTest, StopWithUpdatesQueuedEndsAtOnceWithoutApplyingThem) {
  send({row(DepthSide::Bid, 0, 10.0, 100), row(DepthSide::Bid, 1, 9.9, 100)});
  stop_tx_->send(true);
  start();
  ASSERT_TRUE(task_ends());
  std::uint64_t count = 99;
  run([&]() -> asio::awaitable<void> {
    count = state_->book.update_count;
    co_return;
  });
  EXPECT_EQ(count, 0u);
  EXPECT_TRUE(shell_.events().empty());
  EXPECT_EQ(logs_.lines(), std::vector<std::string>{"INFO ostrel_gui: IBKR background task shutting down"});
}

TEST_F(DepthPublisherTest, AStopSignalOfFalseLeavesItRunning) {
  start();
  ASSERT_TRUE(parked_after_tick(0));
  stop_tx_->send(false);
  send({row(DepthSide::Ask, 0, 10.0, 100)});  // looked at after the stop signal
  ASSERT_TRUE(tick());
  EXPECT_EQ(shell_.events().size(), 1u);
  EXPECT_FALSE(task_.finished());
}

TEST_F(DepthPublisherTest, TheStreamsEndMarksDisconnectedAndTellsThePage) {
  run([&]() -> asio::awaitable<void> {
    state_->symbol = "ABAT";
    state_->ibkr_rows = 12;
    co_return;
  });
  send({row(DepthSide::Bid, 0, 10.0, 100)});
  tx_.reset();
  start();
  ASSERT_TRUE(task_ends());
  const auto events = shell_.events();
  ASSERT_EQ(events.size(), 1u);  // the queued update is applied, but the end comes before a tick
  EXPECT_EQ(events[0].name, "connection-status");
  EXPECT_EQ(events[0].json,
            R"({"connected":false,"symbol":"ABAT","ibkr_rows":12,"feed":1,"state":"disconnected",)"
            R"("reason":"market depth stream ended","retry_in":null,"attempt":null,"recording":null})");
  bool connected = true;
  run([&]() -> asio::awaitable<void> {
    connected = state_->status.connected;
    co_return;
  });
  EXPECT_FALSE(connected);
  EXPECT_EQ(logs_.lines(), std::vector<std::string>{"INFO ostrel_gui: IBKR depth stream ended"});
}

// A lost connection is tried again at the reconnect pace: after a feed that was lost soon before,
// it waits twice as long.
TEST_F(DepthPublisherTest, ALostFeedReconnectsAtThePace) {
  run([&]() -> asio::awaitable<void> {
    state_->symbol = "ABAT";
    // Whatever happens, a reconnect goes nowhere but loopback.
    state_->endpoint = Endpoint{"127.0.0.1", closed_port()};
    const auto t0 = ReconnectPace::Clock::now();
    state_->reconnect_pace.up(t0);
    EXPECT_EQ(state_->reconnect_pace.lost(t0 + 1s, 1s), 1s);
    co_return;
  });
  send({ibkr::DepthEnd{"connection lost", true}});
  start();
  ASSERT_TRUE(task_ends());
  ASSERT_TRUE(shell_.wait_for([](auto& ev) { return ev.size() == 1; }));
  const auto lost = shell_.events("connection-status")[0].payload();
  EXPECT_EQ(lost["state"], "reconnecting");
  EXPECT_EQ(lost["retry_in"], 2);
  EXPECT_EQ(lost["attempt"], 1);
  // The user's disconnect ends the waiting reconnect before it tries.
  run([&]() { return disconnect_feed(AppHandle{&shell_, runtime_.executor()}, state_); });
  EXPECT_TRUE(ostrel::testing::wait_for_line(logs_, "Reconnect to ABAT stopped: the user acted"));
}

}  // namespace
}  // namespace ostrel::gui
