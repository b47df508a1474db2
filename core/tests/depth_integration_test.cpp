#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "ibkr/client.hpp"
#include "ibkr/depth.hpp"
#include "simgw/server.hpp"
#include "testing/async_run.hpp"
#include "testing/peer_fixture.hpp"
#include "testing/log_capture.hpp"
#include "testing/script_peer.hpp"

namespace ostrel::ibkr {
namespace {

using namespace std::chrono_literals;
using book::DepthOperation;
using book::DepthReset;
using book::DepthSide;
using book::DepthUpdate;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::LogCapture;
using ::testing::Not;
using testing::PeerPlan;
using testing::PeerSession;
using testing::ScriptPeer;

using Fields = std::vector<std::string>;

class DepthTest : public testing::PeerFixture {
 protected:
  void TearDown() override { finish_stream("Market depth stream ended for IBM"); }

  // Connects, subscribes and returns the receiver; the request the peer got is in request_.
  rt::Receiver<DepthEvent> subscribe(PeerPlan plan = {}) {
    client_ = connect_ready(plan);
    if (!client_) throw std::runtime_error("no connection");
    auto rx = subscribe_depth(client_, "IBM", 10);
    if (plan.server_version >= 146) {
      request_ = session_->next_request().value_or(Fields{});
      id_ = request_.size() > 2 ? request_[2] : "";
    }
    return rx;
  }
  Fields l2(const std::string& position, const std::string& mm, const std::string& op,
            const std::string& side, const std::string& price, const std::string& size) {
    return {"13", "1", id_, position, mm, op, side, price, size, "1"};
  }
  std::vector<std::string> ibkr_lines() {
    std::vector<std::string> out;
    for (auto& line : logs_.lines()) {
      if (line.find("Subscribing") != std::string::npos ||
          line.find("depth") != std::string::npos || line.find("Depth") != std::string::npos) {
        out.push_back(line);
      }
    }
    return out;
  }

  Fields request_;
  std::string id_;
};

TEST_F(DepthTest, RequestsSmartDepthForTheStockAndMapsEveryMessage) {
  auto rx = subscribe();
  EXPECT_EQ(request_, (Fields{"10", "5", id_, "0", "IBM", "STK", "", "0", "", "", "SMART", "",
                              "USD", "", "", "10", "1", ""}));
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  struct Case {
    Fields message;
    DepthUpdate expected;
  };
  const std::vector<Case> cases = {
      {l2("0", "NYSE", "0", "1", "187.25", "300"),
       {"NYSE", 187.25, 300, 0, DepthSide::Bid, DepthOperation::Insert}},
      {l2("1", "ARCA", "1", "0", "187.27", "100.9"),
       {"ARCA", 187.27, 100, 1, DepthSide::Ask, DepthOperation::Update}},
      {l2("2", "BATS", "2", "0", "187.24", "-3.7"),
       {"BATS", 187.24, -3, 2, DepthSide::Ask, DepthOperation::Delete}},
      {l2("3", "IEX", "1", "1", "187.2", "0"),
       {"IEX", 187.2, 0, 3, DepthSide::Bid, DepthOperation::Update}},
      {l2("4", "EDGX", "0", "1", "187.1", "1e30"),
       {"EDGX", 187.1, kMax, 4, DepthSide::Bid, DepthOperation::Insert}},
      {{"12", "1", id_, "5", "0", "1", "187.28", "500"},
       {"", 187.28, 500, 5, DepthSide::Bid, DepthOperation::Insert}},
  };
  for (const auto& c : cases) session_->send(c.message);
  auto events = receive(rx, cases.size());
  ASSERT_EQ(events.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(std::get<DepthUpdate>(events[i]), cases[i].expected) << "case " << i;
  }
  EXPECT_THAT(logs_.lines(),
              Contains("INFO ostrel::ibkr: Subscribing to market depth for IBM (10 rows, "
                       "smart_depth=true)"));
  EXPECT_THAT(logs_.lines(),
              Contains("INFO ostrel::ibkr: Market depth subscription active for IBM"));
}

// A message that cannot be a row reaches the publisher as ignored, in its place in the stream,
// and the stream goes on.
TEST_F(DepthTest, RowsThatCannotBeRowsArriveAsIgnoredWithTheirReason) {
  auto rx = subscribe();
  session_->send(l2("0", "NYSE", "3", "1", "187.25", "300"));
  session_->send(l2("0", "NYSE", "0", "2", "187.25", "300"));
  session_->send(l2("0", "NYSE", "0", "1", "1e999", "300"));
  session_->send({"12", "1", id_, "1", "1", "0", "187.28", "-1e400"});
  session_->send(l2("0", "ARCA", "0", "1", "187.25", "100"));
  auto events = receive(rx, 5);
  ASSERT_EQ(events.size(), 5u);
  const std::vector<std::string> reasons{
      "unknown operation code 3 (side 1, position 0)",
      "unknown side code 2 (operation 0, position 0)",
      "insert at position 0 of the bid side with a price that is not a finite number (inf)",
      "update at position 1 of the ask side with a size that is not a finite number (-inf)"};
  for (std::size_t i = 0; i < reasons.size(); ++i) {
    ASSERT_TRUE(std::holds_alternative<book::IgnoredDepthRow>(events[i])) << i;
    EXPECT_EQ(std::get<book::IgnoredDepthRow>(events[i]).reason, reasons[i]);
  }
  EXPECT_EQ(std::get<DepthUpdate>(events[4]).market_maker, "ARCA");
  EXPECT_THAT(logs_.lines(), Not(Contains(HasSubstr("stream ended"))));
}

// Notices and errors are logged and skipped; the venues the book covers and a reset (317) reach
// the publisher in their place in the stream.
TEST_F(DepthTest, NoticesErrorsAndResetsKeepTheStreamGoing) {
  auto rx = subscribe();
  session_->send(l2("0", "NYSE", "0", "1", "10", "1"));
  session_->send({"4", "2", id_, "2152", "Exchanges - Depth: NYSE; Top: BYX", ""});
  session_->send({"4", "2", id_, "2152", "Exchanges - Tick: NYSE", ""});
  session_->send({"4", "2", id_, "10167", "Displaying delayed market data", ""});
  session_->send({"4", "2", id_, "317", "Market depth data has been RESET", ""});
  session_->send(l2("0", "ARCA", "0", "0", "11", "2"));
  auto events = receive(rx, 4);
  ASSERT_EQ(events.size(), 4u);
  EXPECT_EQ(std::get<DepthUpdate>(events[0]).market_maker, "NYSE");
  EXPECT_EQ(std::get<VenueCoverage>(events[1]), (VenueCoverage{{"NYSE"}, {"BYX"}, {}}));
  EXPECT_TRUE(std::holds_alternative<DepthReset>(events[2]));
  EXPECT_EQ(std::get<DepthUpdate>(events[3]).market_maker, "ARCA");
  EXPECT_THAT(logs_.lines(), Contains("INFO ostrel::ibkr: Venue coverage for IBM: 1 with depth, "
                                      "1 top only, 0 without permission"));
  // A notice of the same code that names no known part is only logged.
  EXPECT_THAT(logs_.lines(),
              Contains("WARN ostrel::ibkr: Depth notice for IBM: [2152] Exchanges - Tick: NYSE"));
  EXPECT_THAT(logs_.lines(),
              Contains("WARN ostrel::ibkr: Depth error for IBM: [10167] Displaying delayed "
                       "market data"));
  EXPECT_THAT(logs_.lines(), Contains("WARN ostrel::ibkr: Depth error for IBM: [317] Market "
                                      "depth data has been RESET"));
  EXPECT_THAT(logs_.lines(), Not(Contains(HasSubstr("stream ended"))));
}

// A gateway resetting its book again and again: every reset reaches the book, but the log gets
// the first line in full and the rest as a count, at the latest when the stream ends.
TEST_F(DepthTest, RepeatedResetsAreLoggedOnceThenCounted) {
  auto rx = subscribe();
  for (int i = 0; i < 3; ++i) {
    session_->send({"4", "2", id_, "317", "Market depth data has been RESET", ""});
  }
  session_->send(l2("0", "ARCA", "0", "0", "11", "2"));
  auto events = receive(rx, 4);
  ASSERT_EQ(events.size(), 4u);
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(std::holds_alternative<DepthReset>(events[i]));
  session_->close();
  EXPECT_TRUE(
      testing::wait_for_line(logs_, "WARN ostrel::ibkr: Market depth stream ended for IBM"));
  std::vector<std::string> resets;
  for (const auto& line : logs_.lines()) {
    if (line.find("[317]") != std::string::npos || line.find("ended") != std::string::npos) {
      resets.push_back(line);
    }
  }
  ASSERT_EQ(resets.size(), 3u);
  EXPECT_EQ(resets[0],
            "WARN ostrel::ibkr: Depth error for IBM: [317] Market depth data has been "
            "RESET");
  EXPECT_THAT(resets[1], ::testing::MatchesRegex(
                             "WARN ostrel::ibkr: Depth error for IBM: \\[317\\] Market depth "
                             "data has been RESET \\.\\.\\. and 2 more in the last [0-9]+ s"));
  EXPECT_EQ(resets[2], "WARN ostrel::ibkr: Market depth stream ended for IBM");
}

TEST_F(DepthTest, RefusedRequestClosesTheChannelWithoutAnUpdate) {
  struct Case {
    std::string name;
    int server_version;
    bool notice_first;  // a refusal behind a notice is still a refusal
    std::string logged;
  };
  const std::string refused =
      "Failed to subscribe to market depth for IBM: [10092] Deep market data is not supported "
      "for this combination of security type/exchange";
  const std::vector<Case> cases = {
      {"gateway too old", 145, false,
       "ERROR ostrel::ibkr: Failed to subscribe to market depth for IBM: TWS/Gateway server "
       "version 145 is too old for smart depth (minimum 146)"},
      {"error reply", 193, false, "ERROR ostrel::ibkr: " + refused},
      {"error reply behind a notice", 193, true, "ERROR ostrel::ibkr: " + refused},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    logs_.clear();
    PeerPlan plan;
    plan.server_version = c.server_version;
    auto rx = subscribe(plan);
    if (c.notice_first) {
      session_->send({"4", "2", id_, "2152",
                      "Exchanges - Depth: IEX; ARCA; Top: AMEX; Need additional market data "
                      "permissions - Depth: NSDQ; ",
                      ""});
    }
    if (c.server_version >= 146) {
      session_->send({"4", "2", id_, "10092",
                      "Deep market data is not supported for this combination of security "
                      "type/exchange",
                      ""});
    }
    // The only event is the end, which says why and that asking again will not help.
    const auto events = receive(rx, 2);
    ASSERT_EQ(events.size(), 1u);
    const auto& end = std::get<DepthEnd>(events[0]);
    EXPECT_FALSE(end.retry);
    EXPECT_EQ("ERROR ostrel::ibkr: " + end.reason, c.logged);
    EXPECT_THAT(ibkr_lines(),
                ElementsAre("INFO ostrel::ibkr: Subscribing to market depth for IBM (10 rows, "
                            "smart_depth=true)",
                            c.logged));
    // Nothing to cancel: the request was never sent or the gateway dropped it.
    EXPECT_FALSE(session_->next_request(200ms).has_value());
  }
}

// A refusal after the data has begun still means the gateway sends nothing more: the stream ends
// there with the reason, not to be retried, and nothing behind the refusal is forwarded.
TEST_F(DepthTest, RefusalMidStreamEndsTheStreamWithItsReason) {
  auto rx = subscribe();
  session_->send(l2("0", "NYSE", "0", "1", "10", "1"));
  ASSERT_EQ(receive(rx, 1).size(), 1u);
  session_->send({"4", "2", id_, "10092",
                  "Deep market data is not supported for this combination of security "
                  "type/exchange",
                  ""});
  session_->send(l2("0", "ARCA", "0", "0", "11", "2"));
  const auto events = receive(rx, 2);
  ASSERT_EQ(events.size(), 1u);
  const auto& end = std::get<DepthEnd>(events[0]);
  EXPECT_FALSE(end.retry);
  const std::string reason =
      "Market depth for IBM refused: [10092] Deep market data is not supported for this "
      "combination of security type/exchange";
  EXPECT_EQ(end.reason, reason);
  EXPECT_THAT(ibkr_lines(), ElementsAre(HasSubstr("Subscribing"), HasSubstr("active"),
                                        "ERROR ostrel::ibkr: " + reason,
                                        "WARN ostrel::ibkr: Market depth stream ended for IBM"));
  // The gateway dropped the request itself: no cancel.
  EXPECT_FALSE(session_->next_request(200ms).has_value());
}

// The task notices a dropped receiver only when it next has something to send; until then it
// keeps its subscription and the connection.
// A stopped feed lets go at once, even when the market is quiet, rather than at the next message:
// otherwise every quiet reconnect would keep a connection (and a client id) busy.
TEST_F(DepthTest, DroppedReceiverEndsTheTaskAtOnceAndCancels) {
  auto rx = subscribe();
  session_->send(l2("0", "NYSE", "0", "1", "10", "1"));
  ASSERT_EQ(receive(rx, 1).size(), 1u);
  { auto dropped = std::move(rx); }
  client_.reset();  // only the task holds the client now
  auto cancel = session_->next_request();
  ASSERT_TRUE(cancel.has_value());
  EXPECT_EQ(*cancel, (Fields{"11", "1", id_, "1"}));
  // The viewer let go (another symbol, a disconnect): no warning.
  EXPECT_TRUE(
      testing::wait_for_line(logs_, "INFO ostrel::ibkr: Market depth stream ended for IBM"));
  EXPECT_TRUE(session_->wait_closed()) << "the task held the last reference to the client";
}

// A long burst read in large socket reads and handed on in batches, with a stream small enough
// that the reader keeps waiting for room: every row arrives, in order, each reset in its place,
// and the end comes after the last row.
TEST_F(DepthTest, MillionRowBurstArrivesWholeAndInOrder) {
  options_.stream_capacity = 4096;
  auto rx = subscribe();
  constexpr int kRows = 1'000'000;
  constexpr int kResetEvery = 99'991;  // lands at odd places within socket reads and batches
  std::thread gateway([&] {
    std::string chunk;
    for (int i = 0; i < kRows; ++i) {
      if (i > 0 && i % kResetEvery == 0) {
        chunk += ScriptPeer::frame({"4", "2", id_, "317", "Market depth data has been RESET", ""});
      }
      chunk += ScriptPeer::frame(l2(std::to_string(i % 10), i % 2 == 0 ? "NYSE" : "ARCA", "1",
                                    std::to_string(i % 2), "10.5", std::to_string(i)));
      if (chunk.size() >= (1u << 20)) session_->send_raw(std::exchange(chunk, {}));
    }
    session_->send_raw(chunk);
    session_->close();
  });
  struct Tally {
    int rows = 0;
    int resets = 0;
    std::string fault;
    bool ended = false;
  };
  auto tally = testing::run_blocking(
      rt_,
      [&]() -> asio::awaitable<Tally> {
        Tally t;
        std::vector<DepthEvent> batch;
        for (;;) {
          batch.clear();
          const auto got = rx.try_receive_many(batch, 1024);
          if (got == rt::Take::Ended) co_return t;
          if (got == rt::Take::Empty) {
            co_await rx.wait();
            continue;
          }
          for (auto& event : batch) {
            if (!t.fault.empty() || t.ended) {
              t.fault = t.fault.empty() ? "an event after the end" : t.fault;
              continue;
            }
            if (std::holds_alternative<DepthReset>(event)) {
              if (t.rows == 0 || t.rows % kResetEvery != 0 || t.resets != t.rows / kResetEvery - 1)
                t.fault = "reset out of place after row " + std::to_string(t.rows);
              ++t.resets;
            } else if (const auto* u = std::get_if<DepthUpdate>(&event)) {
              const int i = t.rows++;
              const DepthUpdate want{.market_maker = i % 2 == 0 ? "NYSE" : "ARCA",
                                     .price = 10.5,
                                     .size = i,
                                     .position = i % 10,
                                     .side = i % 2 == 1 ? DepthSide::Bid : DepthSide::Ask,
                                     .operation = DepthOperation::Update};
              if (*u != want) t.fault = "row " + std::to_string(i) + " differs";
            } else if (std::holds_alternative<DepthEnd>(event)) {
              t.ended = true;
            } else {
              t.fault = "unexpected event after row " + std::to_string(t.rows);
            }
          }
        }
      },
      std::chrono::seconds(120));
  gateway.join();
  EXPECT_EQ(tally.fault, "");
  EXPECT_EQ(tally.rows, kRows);
  EXPECT_EQ(tally.resets, (kRows - 1) / kResetEvery);
  EXPECT_TRUE(tally.ended);
}

TEST_F(DepthTest, LostConnectionEndsTheStream) {
  auto rx = subscribe();
  session_->send(l2("0", "NYSE", "0", "1", "10", "1"));
  session_->close();
  const auto events = receive(rx, 10);
  ASSERT_EQ(events.size(), 2u);
  const auto& end = std::get<DepthEnd>(events[1]);
  EXPECT_TRUE(end.retry);
  EXPECT_THAT(end.reason, HasSubstr("closed by the gateway"));
  EXPECT_TRUE(
      testing::wait_for_line(logs_, "WARN ostrel::ibkr: Market depth stream ended for IBM"));
}

// Against the simulated gateway: a burst read while the receiver waits, with resets in their
// place in the stream.
TEST_F(DepthTest, SimulatedGatewayBurstWithResetsArrivesWhole) {
  simgw::Options options;
  options.burst = 5000;
  options.reset_every = 1000;
  simgw::Server gateway(options);
  auto client = testing::run_blocking(rt_, [&]() {
    return Client::connect(rt_.executor(), "127.0.0.1", gateway.port(), 7, ClientOptions{});
  });
  ASSERT_TRUE(client.has_value()) << client.error().text;
  auto rx = subscribe_depth(*client, "IBM", 10);
  ASSERT_TRUE(
      gateway.wait_for([](const simgw::Stats& s) { return s.depth_messages_sent >= 5000; }));
  auto counts = testing::run_blocking(rt_, [&]() -> asio::awaitable<std::pair<int, int>> {
    int updates = 0;
    int resets = 0;
    while (auto event = co_await rx.receive()) {
      if (std::holds_alternative<DepthReset>(*event)) {
        ++resets;
        continue;
      }
      // The venue notice comes first; nothing else is expected.
      if (std::holds_alternative<VenueCoverage>(*event)) continue;
      ++updates;
      if (std::get<DepthUpdate>(*event).price == simgw::kBurstMarkerPrice) break;
    }
    co_return std::pair{updates, resets};
  });
  EXPECT_GE(counts.first, 5000);
  EXPECT_GE(counts.second, 4);
}

TEST_F(DepthTest, SimulatedGatewayStreamIsCancelledOnceTheReceiverIsGone) {
  simgw::Options options;
  options.rate = 500;
  simgw::Server gateway(options);
  auto client = testing::run_blocking(rt_, [&]() {
    return Client::connect(rt_.executor(), "127.0.0.1", gateway.port(), 7, ClientOptions{});
  });
  ASSERT_TRUE(client.has_value()) << client.error().text;
  auto rx = subscribe_depth(*client, "IBM", 10);
  EXPECT_EQ(receive(rx, 50).size(), 50u);
  { auto dropped = std::move(rx); }
  EXPECT_TRUE(gateway.wait_for([](const simgw::Stats& s) { return s.cancel_mkt_depth == 1; }));
  EXPECT_TRUE(
      testing::wait_for_line(logs_, "INFO ostrel::ibkr: Market depth stream ended for IBM"));
}

}  // namespace
}  // namespace ostrel::ibkr
