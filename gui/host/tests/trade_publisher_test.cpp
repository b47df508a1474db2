/*
 * Starts the trade publisher on a runtime of its own, feeds it prints through a channel and checks
 * what it emits to a recording shell and what it leaves in the shared state. The test thread
 * changes the book and sends prints by running small coroutines on the publisher's executor and
 * blocking until they are done. Quote and print alternate strictly: a print returns once its event
 * has been recorded, so the next quote cannot change the book under a print still on its way.
 */
#include "trade_publisher.hpp"

#include "recording_shell.hpp"
#include "rt/runtime.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <string>
#include <vector>

namespace ostrel::gui {
namespace {

using namespace std::chrono_literals;
using book::DepthOperation;
using book::DepthSide;
using book::DepthUpdate;

class TradePublisherTest : public ::testing::Test {
 protected:
  TradePublisherTest() {
    // The publisher task and the test hold the same state object, so a book set by quote is the
    // one the next print is judged against.
    state_ = std::make_shared<AppState>(runtime_.executor(), config::default_args());
    auto [tx, rx] = rt::make_channel<ibkr::TradeUpdate>(runtime_.executor(), 1000);
    tx_.emplace(std::move(tx));
    auto [stop_tx, stop_rx] = rt::make_watch(runtime_.executor(), false);
    stop_tx_.emplace(std::move(stop_tx));
    shell_.begin_feed(kFeed);
    AppHandle app{&shell_, runtime_.executor()};
    // The lambda is a plain function that returns the publisher's awaitable. The publisher takes
    // its arguments by value, so they live in its coroutine frame and not in this closure; mutable
    // is needed to move the two receivers out of the captures.
    task_ = rt::spawn(runtime_.executor(), [app, state = state_, rx = std::move(rx),
                                            stop = std::move(stop_rx)]() mutable {
      return run_trade_publisher(app, state, kFeed, std::move(rx), std::move(stop));
    });
  }
  // This body runs before the members are destroyed, and shell_ goes before runtime_. The
  // publisher holds a pointer to shell_, so the runtime is stopped first.
  ~TradePublisherTest() override { runtime_.stop(); }
  static constexpr std::uint64_t kFeed = 1;

  // Runs f as a coroutine on the runtime and blocks the test thread for up to 20 seconds until it
  // has finished.
  template <class F>
  void run(F&& f) {
    std::promise<void> done;
    rt::spawn(runtime_.executor(), [&]() -> asio::awaitable<void> {
      co_await f();
      done.set_value();
    });
    ASSERT_EQ(done.get_future().wait_for(20s), std::future_status::ready);
  }

  // Starts from a new book each time, so no level of the step before stays behind; a side given as
  // nullopt stays empty.
  void quote(std::optional<double> bid, std::optional<double> ask) {
    run([&]() -> asio::awaitable<void> {
      auto& book = state_->book;
      // In front of ::, lookup considers namespaces and types but not variables, so book:: still
      // means the namespace although a local has that name.
      book = book::DepthBook("ABAT");
      if (bid) book.apply(DepthUpdate{"NSDQ", *bid, 100, 0, DepthSide::Bid, DepthOperation::Insert});
      if (ask) book.apply(DepthUpdate{"NSDQ", *ask, 100, 0, DepthSide::Ask, DepthOperation::Insert});
      co_return;
    });
  }

  // Sends one print and waits for its event.
  nlohmann::json print(double price, std::int64_t size) {
    const std::size_t before = shell_.events("trade-update").size();
    run([&]() -> asio::awaitable<void> {
      // Named: g++ 12 relocates a temporary inside co_await bitwise.
      ibkr::TradeUpdate trade{"14:30:00", price, size, "NSDQ", 0};
      co_await tx_->send(std::move(trade));
    });
    // EXPECT is used because the ASSERT macros return without a value and do not compile in a
    // function that returns one.
    EXPECT_TRUE(shell_.wait_for([&](const auto& events) {
      return std::count_if(events.begin(), events.end(), [](const auto& e) {
               return e.name == "trade-update";
             }) == static_cast<std::ptrdiff_t>(before + 1);
    }));
    return shell_.events("trade-update").back().payload();
  }

  rt::Runtime runtime_;
  testing::RecordingShell shell_;
  std::shared_ptr<AppState> state_;
  std::optional<rt::Sender<ibkr::TradeUpdate>> tx_;
  // Kept as a member so that the stop channel's sender lives as long as the fixture; no test sends
  // on it.
  std::optional<rt::WatchSender<bool>> stop_tx_;
  rt::TaskHandle task_;
};

// Each print is judged against the book as it stands when the print arrives; the volumes of the
// sides run on with the feed, and the prints are noted by price for the depth publisher.
TEST_F(TradePublisherTest, PrintsCarryTheirSideAndTheRunningVolumes) {
  struct Step {
    std::optional<double> bid, ask;
    double price;
    std::int64_t size;
    const char* side;
    std::int64_t buy, sell, mid;
  };
  // The volumes are running totals. The first print meets an empty book and counts for no side,
  // 10.005 lies exactly between 10.00 and 10.01, and the last sell takes the sell volume from 100
  // to 300.
  const std::vector<Step> steps{
      {std::nullopt, std::nullopt, 10.00, 50, "unknown", 0, 0, 0},
      {10.00, 10.01, 10.01, 300, "buy", 300, 0, 0},
      {10.00, 10.01, 10.00, 100, "sell", 300, 100, 0},
      {10.00, 10.01, 10.005, 40, "mid", 300, 100, 40},
      {10.00, 10.02, 10.015, 10, "buy", 310, 100, 40},  // inside, an up-tick
      {10.02, 10.03, 10.02, 200, "sell", 310, 300, 40},  // the quote moved up
  };
  for (const auto& s : steps) {
    quote(s.bid, s.ask);
    const auto p = print(s.price, s.size);
    EXPECT_EQ(p["side"], s.side) << s.price;
    EXPECT_EQ(p["buy_volume"], s.buy) << s.price;
    EXPECT_EQ(p["sell_volume"], s.sell) << s.price;
    EXPECT_EQ(p["mid_volume"], s.mid) << s.price;
  }
  // Compared as text, since parsed JSON would not show a change in the order of the fields.
  const std::string last = shell_.events("trade-update").back().json;
  EXPECT_EQ(last,
            R"({"time":"14:30:00","price":10.02,"size":200,"exchange":"NSDQ","unix_time":0,)"
            R"("side":"sell","buy_volume":310,"sell_volume":300,"mid_volume":40,"seq":6})");
  // Read on the runtime, where the publisher writes this state.
  run([&]() -> asio::awaitable<void> {
    std::vector<std::pair<std::int64_t, std::int64_t>> noted(state_->recent_prints.begin(),
                                                             state_->recent_prints.end());
    std::sort(noted.begin(), noted.end());
    // Prints at one price add up whatever their side: 10.00 holds the unknown 50 and the sell of
    // 100, so 150.
    EXPECT_EQ(noted, (std::vector<std::pair<std::int64_t, std::int64_t>>{{book::price_key(10.00), 150},
                                                                        {book::price_key(10.005), 40},
                                                                        {book::price_key(10.01), 300},
                                                                        {book::price_key(10.015), 10},
                                                                        {book::price_key(10.02), 200}}));
    // The tape keeps each print as the page got it.
    const auto& tape = state_->tape;
    EXPECT_EQ(tape.prints().size(), steps.size());
    // An EXPECT that fails lets the body go on, so back() needs its own guard; an ASSERT here
    // would put a plain return into a coroutine.
    if (!tape.prints().empty()) {
      EXPECT_EQ(to_json(tape.prints().back()), last);
    }
    // With no co_await in the body, this is what makes the lambda a coroutine.
    co_return;
  });
}

}  // namespace
}  // namespace ostrel::gui
