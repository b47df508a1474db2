/*
 * Exercises the trade tick subscription from the request to the end of the stream, and the
 * time-of-day conversion it relies on. Most tests talk to a scripted peer: the fixture connects,
 * subscribes for IBM and takes the request off the session to learn its id. Raw field lists sent
 * under that id then come out as updates on the receiver, as log lines or as an end reason. Print
 * needs the captured id, so subscribe has to run first. One test uses the simulated gateway
 * instead.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include "ibkr/client.hpp"
#include "ibkr/trades.hpp"
#include "simgw/server.hpp"
#include "testing/async_run.hpp"
#include "testing/peer_fixture.hpp"
#include "testing/log_capture.hpp"
#include "testing/script_peer.hpp"

namespace ostrel::ibkr {
namespace {

using namespace std::chrono_literals;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::LogCapture;
using ::testing::Not;
using testing::PeerPlan;
using testing::PeerSession;
using testing::ScriptPeer;

using Fields = std::vector<std::string>;

TEST(UtcTimeOfDay, IsTheUtcClockWhateverTheLocalZone) {
  const char* old = std::getenv("TZ");
  // Copied before setenv, which may invalidate the pointer from getenv. Afterwards old is only
  // tested for null, which tells an unset TZ from an empty one.
  const std::string saved = old ? old : "";
  ::setenv("TZ", "Asia/Kolkata", 1);  // +05:30: a local conversion would shift the minutes
  ::tzset();
  EXPECT_EQ(utc_time_of_day(80000), "22:13:20");
  EXPECT_EQ(utc_time_of_day(0), "00:00:00");
  // The 19737 whole days drop out and leave 34205 s, which is 09:30:05.
  EXPECT_EQ(utc_time_of_day(86400 * 19737 + 9 * 3600 + 30 * 60 + 5), "09:30:05");
  EXPECT_EQ(utc_time_of_day(86399), "23:59:59");
  // A time before 1970 counts back from midnight; a plain C++ remainder would give -1 here instead
  // of 86399.
  EXPECT_EQ(utc_time_of_day(-1), "23:59:59");
  if (old) {
    ::setenv("TZ", saved.c_str(), 1);
  } else {
    ::unsetenv("TZ");
  }
  ::tzset();
}

class TradesTest : public testing::PeerFixture {
 protected:
  // Runs after the test body, so receivers local to the test are already destroyed.
  void TearDown() override { finish_stream("Trade tick stream ended for IBM"); }

  // Throws when there is no connection, because ASSERT macros cannot be used in a function that
  // returns a value.
  rt::Receiver<TradeUpdate> subscribe(PeerPlan plan = {}) {
    client_ = connect_ready(plan);
    if (!client_) throw std::runtime_error("no connection");
    auto rx = subscribe_trades(client_, "IBM");
    // Below version 137 the subscription is refused for the version, so there is no request to
    // take and id_ keeps its old value.
    if (plan.server_version >= 137) {
      request_ = session_->next_request().value_or(Fields{});
      id_ = request_.size() > 1 ? request_[1] : "";
    }
    return rx;
  }
  // Time, price and size are passed as text so that tests can send what no number would hold, such
  // as "1e999" or an empty size.
  Fields print(const std::string& time, const std::string& price, const std::string& size,
               const std::string& exchange) {
    return {"99", id_, "2", time, price, size, "0", exchange, " I"};
  }

  Fields request_;
  std::string id_;
};

TEST_F(TradesTest, RequestsAllLastAndMapsEveryPrint) {
  auto rx = subscribe();
  // id_ was read from this same request, so this pins the layout around the id and not its value.
  EXPECT_EQ(request_, (Fields{"97", id_, "0", "IBM", "STK", "", "0", "", "", "SMART", "", "USD", "",
                              "", "AllLast", "0", "0"}));
  // 1705329001 is 19737 days and 52201 s, hence 14:30:01 below.
  session_->send(print("1705329001", "187.26", "250.0", "NYSE"));
  session_->send(print("80000", "187.255", "0.5", "FINRA"));
  session_->send(print("0", "187.3", "0", ""));
  // Sizes end up as whole numbers: 1e300 is held at the int64 maximum instead of overflowing, and
  // the 0.5 above becomes 0 yet still counts as a print. The third field is 1 here and 2 in the
  // others; both are accepted.
  session_->send({"99", id_, "1", "1705329003", "187.5", "1e300", "0", "ARCA", ""});
  auto updates = receive(rx, 4);
  EXPECT_THAT(updates,
              ElementsAre(TradeUpdate{"14:30:01", 187.26, 250, "NYSE", 1705329001},
                          TradeUpdate{"22:13:20", 187.255, 0, "FINRA", 80000},
                          TradeUpdate{"00:00:00", 187.3, 0, "", 0},
                          TradeUpdate{"14:30:03", 187.5, std::numeric_limits<std::int64_t>::max(),
                                      "ARCA", 1705329003}));
  EXPECT_THAT(logs_.lines(),
              Contains("INFO ostrel::ibkr: Subscribing to tick-by-tick trades for IBM"));
  EXPECT_THAT(logs_.lines(), Contains("INFO ostrel::ibkr: Trade tick subscription active for IBM"));
}

// A print the tape cannot show (its price or size not a finite number, or beyond any double, or a
// negative size, which would lower its side's volume) is dropped before the channel and named once; the rest are counted, and reported by the time the
// stream ends.
TEST_F(TradesTest, PrintsWithoutAFinitePriceOrSizeAreDroppedAndNamedOnce) {
  auto rx = subscribe();
  session_->send(print("80000", "Infinity", "100", "NYSE"));
  session_->send(print("80001", "NaN", "100", "ARCA"));
  session_->send(print("80002", "187.25", "1e999", "BATS"));
  session_->send(print("80003", "187.26", "", "IEX"));
  session_->send(print("80003", "187.26", "-1e18", "IEX"));
  // The one good print goes last: receiving it first proves that the five before it never entered
  // the channel.
  session_->send(print("80004", "187.27", "5", "EDGX"));
  auto updates = receive(rx, 1);
  EXPECT_THAT(updates, ElementsAre(TradeUpdate{"22:13:24", 187.27, 5, "EDGX", 80004}));
  session_->close();
  // The logs are read only once the end line is there; sooner, the summary of dropped prints could
  // still be missing.
  EXPECT_TRUE(testing::wait_for_line(logs_, "WARN ostrel::ibkr: Trade tick stream ended for IBM"));
  std::vector<std::string> dropped;
  for (const auto& line : logs_.lines()) {
    if (line.find("Dropped") != std::string::npos) dropped.push_back(line);
  }
  // Five drops make two lines: the first names one print, the second counts the other 4.
  ASSERT_EQ(dropped.size(), 2u);
  EXPECT_EQ(dropped[0],
            "WARN ostrel::ibkr: Dropped a trade print for IBM whose price is not a finite number: "
            "price inf, size 100, time 22:13:20, exchange \"NYSE\"");
  // The summary repeats the text of the first line, hence NYSE. The seconds are left open because
  // they depend on real time.
  EXPECT_THAT(dropped[1],
              ::testing::MatchesRegex(".*NYSE\" \\.\\.\\. and 4 more in the last [0-9]+ s"));
}

// Warnings are not told apart here: every error for the request that is no refusal is one WARN
// line, and the stream goes on. A refusal ends it whenever it comes, with its reason for the tape.
TEST_F(TradesTest, WarningsAreSkippedAndARefusalEndsTheStream) {
  auto rx = subscribe();
  session_->send({"4", "2", id_, "2152", "Exchanges - Tick: NYSE", ""});
  session_->send(print("1", "1.5", "1", "NYSE"));
  session_->send({"4", "2", id_, "10167", "Displaying delayed market data", ""});
  session_->send(print("2", "2.5", "2", "NYSE"));
  session_->send({"4", "2", id_, "10189", "Failed to request tick-by-tick data", ""});
  session_->send(print("3", "3.5", "3", "NYSE"));
  // Three are asked for but two arrive: the print sent after 10189 must not get through.
  auto updates = receive(rx, 3);
  ASSERT_EQ(updates.size(), 2u);
  EXPECT_EQ(updates[1].price, 2.5);
  EXPECT_EQ(rx.end_reason(), "Trades for IBM refused: [10189] Failed to request tick-by-tick data");
  EXPECT_THAT(
      logs_.lines(),
      Contains("WARN ostrel::ibkr: Trade tick error for IBM: [2152] Exchanges - Tick: NYSE"));
  EXPECT_THAT(logs_.lines(), Contains("WARN ostrel::ibkr: Trade tick error for IBM: [10167] "
                                      "Displaying delayed market data"));
  EXPECT_THAT(logs_.lines(), Contains("ERROR ostrel::ibkr: Trades for IBM refused: [10189] "
                                      "Failed to request tick-by-tick data"));
  EXPECT_TRUE(testing::wait_for_line(logs_, "WARN ostrel::ibkr: Trade tick stream ended for IBM"));
  // The gateway dropped the request itself: no cancel.
  EXPECT_FALSE(session_->next_request(200ms).has_value());
}

TEST_F(TradesTest, RefusedRequestClosesTheChannelWithoutAPrint) {
  {
    PeerPlan old;
    // One below the minimum of 137, the nearest version that is refused.
    old.server_version = 136;
    auto rx = subscribe(old);
    EXPECT_TRUE(receive(rx, 1).empty());
    EXPECT_THAT(logs_.lines(), Contains("ERROR ostrel::ibkr: Failed to subscribe to trades for "
                                        "IBM: TWS/Gateway server version 136 is too old for "
                                        "tick-by-tick data (minimum 137)"));
  }
  // Without this, the checks below would also see the lines of the first refusal.
  logs_.clear();
  auto rx = subscribe();
  session_->send(
      {"4", "2", id_, "10190", "Max number of tick-by-tick requests has been reached", ""});
  EXPECT_TRUE(receive(rx, 1).empty());
  EXPECT_THAT(logs_.lines(), Contains("ERROR ostrel::ibkr: Failed to subscribe to trades for IBM: "
                                      "[10190] Max number of tick-by-tick requests has been "
                                      "reached"));
  // Refused before any print, the reason reads "Failed to subscribe"; in the test above, where
  // prints came first, it reads "Trades for IBM refused".
  EXPECT_EQ(rx.end_reason(),
            "Failed to subscribe to trades for IBM: [10190] Max number of tick-by-tick requests "
            "has been reached");
  EXPECT_THAT(logs_.lines(), Not(Contains(HasSubstr("subscription active"))));
  EXPECT_FALSE(session_->next_request(200ms).has_value());
}

// A feed stopped while the gateway may still refuse the request does not wait for the refusal
// window, nor for a print: the request is cancelled at once.
TEST_F(TradesTest, DroppedReceiverEndsTheTaskAtOnceAndCancels) {
  auto rx = subscribe();
  { auto dropped = std::move(rx); }
  // The peer has sent neither a print nor an error, so only the loss of the receiver can have
  // caused this cancel.
  auto cancel = session_->next_request(1s);
  ASSERT_TRUE(cancel.has_value());
  EXPECT_EQ(*cancel, (Fields{"98", id_}));
  // No active line means the request was still unconfirmed when it was cancelled.
  EXPECT_THAT(logs_.lines(), Not(Contains(HasSubstr("subscription active"))));
}

TEST_F(TradesTest, SimulatedGatewayPrintsArriveAndTheCancelReachesIt) {
  simgw::Options options;
  options.trade_rate = 200;
  simgw::Server gateway(options);
  auto client = testing::run_blocking(rt_, [&]() {
    return Client::connect(rt_.executor(), "127.0.0.1", gateway.port(), 7, ClientOptions{});
  });
  // Stops here on failure, since *client below needs a value.
  ASSERT_TRUE(client.has_value()) << client.error().text;
  auto rx = subscribe_trades(*client, "IBM");
  auto updates = receive(rx, 5);
  // Without the exact count, a stream that ended early would pass the loop with fewer prints, or
  // none.
  ASSERT_EQ(updates.size(), 5u);
  for (const auto& u : updates) {
    // The gateway picks its own prints, so only their form can be checked.
    EXPECT_THAT(u.time, ::testing::MatchesRegex("[0-2][0-9]:[0-5][0-9]:[0-5][0-9]"));
    EXPECT_GT(u.price, 0.0);
  }
  { auto dropped = std::move(rx); }
  // Counted on the gateway's side, which shows that the cancel crossed the connection and was not
  // merely issued by the client.
  EXPECT_TRUE(gateway.wait_for([](const simgw::Stats& s) { return s.cancel_tick_by_tick == 1; }));
  // The viewer let go: no warning.
  EXPECT_TRUE(testing::wait_for_line(logs_, "INFO ostrel::ibkr: Trade tick stream ended for IBM"));
}

}  // namespace
}  // namespace ostrel::ibkr
