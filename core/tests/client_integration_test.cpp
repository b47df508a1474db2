#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <future>
#include <string>
#include <vector>

#include "ibkr/client.hpp"
#include "ibkr/wire/contract.hpp"
#include "testing/async_run.hpp"
#include "testing/peer_fixture.hpp"
#include "testing/log_capture.hpp"
#include "testing/script_peer.hpp"

namespace ostrel::ibkr {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::LogCapture;
using testing::PeerPlan;
using testing::PeerSession;
using testing::ScriptPeer;

using Fields = std::vector<std::string>;

Fields depth_l2(const std::string& id, const std::string& position, const std::string& size) {
  return {"13", "1", id, position, "NYSE", "0", "1", "187.25", size, "1"};
}

class ClientTest : public testing::PeerFixture {
 protected:
  // The script peer refuses nothing: a subscription need not wait the gateway's full time.
  ClientTest() { options_.refusal_window = 100ms; }

  DepthSubscription subscribe_depth(Client& client) {
    auto sub = testing::run_blocking(
        rt_, [&]() { return client.market_depth(wire::stock_contract("IBM"), 10, true); });
    if (!sub) throw std::runtime_error(sub.error().text);
    return std::move(*sub);
  }
  std::vector<DepthItem> take(DepthSubscription& sub, std::size_t n) {
    return collect(n, [&sub] { return sub.next(); });
  }
};

// A gateway that accepts and then says nothing must not hold the connect for ever, whether it
// keeps quiet before the server version or after startApi.
TEST_F(ClientTest, HandshakeIsBoundedInTime) {
  options_.handshake_timeout = 300ms;
  PeerPlan no_version;
  no_version.answer_hello = false;
  PeerPlan no_ready;
  no_ready.after = PeerPlan::After::Silent;
  for (const PeerPlan& plan : {no_version, no_ready}) {
    ScriptPeer peer({plan});
    auto client = connect_to(peer.port());
    ASSERT_FALSE(client.has_value());
    EXPECT_EQ(client.error().text, "IBKR handshake with 127.0.0.1:" + std::to_string(peer.port()) +
                                       " timed out after 300 ms");
  }
}

TEST_F(ClientTest, ServerVersionOutsideTheAnnouncedRangeIsRefused) {
  for (const int version : {-1, 99, 194}) {
    PeerPlan plan;
    plan.server_version = version;
    ScriptPeer peer({plan});
    auto client = connect_to(peer.port());
    ASSERT_FALSE(client.has_value()) << version;
    EXPECT_THAT(client.error().text, HasSubstr("server version " + std::to_string(version)));
    EXPECT_TRUE(peer.client_ids().empty()) << "startApi must not follow a refused version";
  }
}

// An old gateway may connect; requests it cannot serve fail before anything is sent.
TEST_F(ClientTest, RequestsAnOldGatewayCannotServeFailBeforeSending) {
  PeerPlan plan;
  plan.server_version = 136;
  auto client = connect_ready(plan);
  ASSERT_TRUE(client);
  EXPECT_EQ(client->server_version(), 136);
  auto depth = testing::run_blocking(
      rt_, [&]() { return client->market_depth(wire::stock_contract("IBM"), 10, true); });
  ASSERT_FALSE(depth.has_value());
  EXPECT_THAT(depth.error().text, HasSubstr("too old for smart depth"));
  auto ticks = testing::run_blocking(
      rt_, [&]() { return client->trade_ticks(wire::stock_contract("IBM")); });
  ASSERT_FALSE(ticks.has_value());
  EXPECT_THAT(ticks.error().text, HasSubstr("too old for tick-by-tick"));
  EXPECT_FALSE(session_->next_request(200ms).has_value());
}

// Routine farm notices ("OK", "inactive", "connecting") stay out of the output; a farm that is
// broken and other connection-level errors are warnings, with the gateway's text made printable.
TEST_F(ClientTest, ConnectionLevelErrorsAreWarningsAndNoticesAreQuiet) {
  PeerPlan plan;
  plan.after_ready =
      ScriptPeer::frame({"4", "2", "-1", "2104", "Market data farm connection is OK:usfarm", ""}) +
      ScriptPeer::frame({"4", "2", "-1", "2106", "HMDS data farm connection is OK:ushmds", ""}) +
      ScriptPeer::frame({"4", "2", "-1", "2108", "Market data farm connection is inactive", ""}) +
      ScriptPeer::frame({"4", "2", "-1", "2119", "Market data farm is connecting:usfarm", ""}) +
      ScriptPeer::frame({"4", "2", "-1", "2158", "Sec-def data farm connection is OK", ""}) +
      ScriptPeer::frame({"4", "2", "-1", "2103", "Market data farm connection is broken", ""}) +
      ScriptPeer::frame({"4", "2", "-1", "2105", "HMDS data farm connection is broken", ""}) +
      ScriptPeer::frame({"4", "2", "-1", "2157", "Sec-def data farm connection is broken", ""}) +
      ScriptPeer::frame({"4", "2", "-1", "2110", "Connectivity is broken", ""}) +
      ScriptPeer::frame({"4", "2", "-1", "1100", "Connectivity lost\n\x1b[2J", ""}) +
      ScriptPeer::frame({"4", "2", "77", "300", "Can't find EId with tickerId:77", ""});
  auto client = connect_ready(plan);
  ASSERT_TRUE(testing::wait_for_line(logs_, "tickerId:77"));
  EXPECT_THAT(
      logs_.lines(),
      ElementsAre("WARN ostrel::ibkr: IBKR error: [2103] Market data farm connection is broken",
                  "WARN ostrel::ibkr: IBKR error: [2105] HMDS data farm connection is broken",
                  "WARN ostrel::ibkr: IBKR error: [2157] Sec-def data farm connection is broken",
                  "WARN ostrel::ibkr: IBKR error: [2110] Connectivity is broken",
                  "WARN ostrel::ibkr: IBKR error: [1100] Connectivity lost\\x0a\\x1b[2J",
                  "WARN ostrel::ibkr: IBKR error for request 77: [300] Can't find EId with "
                  "tickerId:77"));
}

// Bad messages are skipped; the frame length keeps the stream in step, so the next good message
// still arrives. The first is named in a line, the ones that follow it within 10 s are only
// counted: a gateway sending garbage by the thousand must not flood the log.
TEST_F(ClientTest, MalformedMessagesAreSkippedAndTheStreamStaysInStep) {
  auto client = connect_ready();
  auto sub = subscribe_depth(*client);
  const std::string id = std::to_string(sub.request_id());
  struct Case {
    std::string name;
    std::string bytes;
    std::string logged;  // empty: skipped without a line
  };
  const std::vector<Case> cases = {
      {"non-numeric size", ScriptPeer::frame(depth_l2(id, "0", "12x")),
       "Skipped a malformed IBKR message: message 13, field 8 (size)"},
      {"missing fields", ScriptPeer::frame({"13", "1", id, "0"}),
       "Skipped a malformed IBKR message: message 13"},
      {"unknown message id", ScriptPeer::frame({"999", "1", id}), ""},
      {"not a message id", ScriptPeer::frame({"abc"}), "Skipped a malformed IBKR message: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    logs_.clear();
    session_->send_raw(c.bytes);
    session_->send(depth_l2(id, "3", "100"));
    auto items = take(sub, 1);
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(std::get<book::DepthUpdate>(items[0]).position, 3);
    if (!c.logged.empty() && &c == &cases.front()) {
      ASSERT_EQ(logs_.lines().size(), 1u);
      EXPECT_THAT(logs_.lines()[0], HasSubstr(c.logged));
      EXPECT_THAT(logs_.lines()[0], ::testing::StartsWith("WARN ostrel::ibkr:"));
    } else {
      EXPECT_TRUE(logs_.lines().empty());
    }
  }
}

// Each malformed message is a fresh client's first: the line names what was wrong.
TEST_F(ClientTest, AMalformedMessageIsNamedWithItsFault) {
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{"13", "1", "5", "0"}, "Skipped a malformed IBKR message: message 13"},
      {{"abc"}, "Skipped a malformed IBKR message: "},
      {{"4", "2", "-1", "21\n04", "x", ""}, "Skipped a malformed IBKR message: message 4"},
  };
  for (const auto& [fields, logged] : cases) {
    SCOPED_TRACE(logged);
    logs_.clear();
    PeerPlan plan;
    plan.after_ready = ScriptPeer::frame(fields);
    auto client = connect_ready(plan);
    ASSERT_TRUE(testing::wait_for_line(logs_, "Skipped a malformed"));
    ASSERT_EQ(logs_.lines().size(), 1u);
    EXPECT_THAT(logs_.lines()[0], ::testing::StartsWith("WARN ostrel::ibkr: " + logged));
    EXPECT_EQ(logs_.lines()[0].find('\n'), std::string::npos);
  }
}

TEST_F(ClientTest, FrameMissingItsLastTerminatorIsReportedNotMisread) {
  auto client = connect_ready();
  auto sub = subscribe_depth(*client);
  const std::string id = std::to_string(sub.request_id());
  std::string cut = ScriptPeer::frame(depth_l2(id, "0", "100"));
  cut.pop_back();  // drop the final NUL but keep the length honest
  cut[3] = static_cast<char>(cut[3] - 1);
  session_->send_raw(cut);
  session_->send(depth_l2(id, "4", "100"));
  auto items = take(sub, 1);
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(std::get<book::DepthUpdate>(items[0]).position, 4);
  EXPECT_THAT(logs_.lines(), ElementsAre(HasSubstr("not terminated")));
}

TEST_F(ClientTest, GarbageRightAfterTheHandshakeDoesNotStopTheClient) {
  PeerPlan plan;
  plan.after_ready = ScriptPeer::frame({"\x01\x02garbage", "\xff"}) + ScriptPeer::frame({});
  auto client = connect_ready(plan);
  ASSERT_TRUE(client);
  auto sub = subscribe_depth(*client);
  session_->send(depth_l2(std::to_string(sub.request_id()), "2", "5"));
  auto items = take(sub, 1);
  ASSERT_EQ(items.size(), 1u);
  EXPECT_TRUE(client->connected());
  EXPECT_TRUE(testing::wait_for_line(logs_, "Skipped a malformed IBKR message"));
}

// The length cannot be trusted past the cap, so nothing after it can be framed: the connection
// closes and every stream and pending request with it.
TEST_F(ClientTest, OversizedFrameClosesTheConnection) {
  auto client = connect_ready();
  auto sub = subscribe_depth(*client);
  auto details = testing::start_task(
      rt_, [&]() { return client->contract_details(wire::stock_contract("IBM")); });
  ASSERT_TRUE(session_->next_request().has_value());  // reqMktDepth
  ASSERT_TRUE(session_->next_request().has_value());  // reqContractDetails
  session_->send_raw(std::string("\x01\x00\x00\x00", 4) + "abc");
  EXPECT_TRUE(take(sub, 1).empty());
  EXPECT_THAT(sub.end_reason(), HasSubstr("exceeds the 16 MiB limit"));
  ASSERT_EQ(details.wait_for(5s), std::future_status::ready);
  auto result = details.get();
  ASSERT_FALSE(result.has_value());
  EXPECT_THAT(result.error().text, HasSubstr("exceeds the 16 MiB limit"));
  EXPECT_FALSE(client->connected());
  EXPECT_TRUE(session_->wait_closed());
  EXPECT_THAT(logs_.lines(), ElementsAre(::testing::StartsWith(
                                 "ERROR ostrel::ibkr: Closing IBKR connection to 127.0.0.1:")));
}

TEST_F(ClientTest, ReleasingTheLastHolderClosesTheConnection) {
  auto client = connect_ready();
  std::weak_ptr<Client> weak = client;
  client.reset();
  EXPECT_TRUE(weak.expired());
  EXPECT_TRUE(session_->wait_closed());
}

TEST_F(ClientTest, LossOfTheConnectionEndsStreamsAndFailsPendingRequests) {
  auto client = connect_ready();
  auto sub = subscribe_depth(*client);
  auto details = testing::start_task(
      rt_, [&]() { return client->contract_details(wire::stock_contract("IBM")); });
  ASSERT_TRUE(session_->next_request().has_value());
  ASSERT_TRUE(session_->next_request().has_value());
  session_->send(depth_l2(std::to_string(sub.request_id()), "0", "1"));
  session_->close();
  auto items = take(sub, 5);
  EXPECT_EQ(items.size(), 1u) << "what arrived before the loss is still delivered";
  EXPECT_THAT(sub.end_reason(), HasSubstr("closed by the gateway"));
  ASSERT_EQ(details.wait_for(5s), std::future_status::ready);
  EXPECT_FALSE(details.get().has_value());
  // Later requests fail at once rather than wait for an answer that cannot come.
  auto late = testing::run_blocking(
      rt_, [&]() { return client->contract_details(wire::stock_contract("IBM")); });
  ASSERT_FALSE(late.has_value());
  EXPECT_THAT(late.error().text, HasSubstr("not connected"));
}

// Many tasks at once: every request goes out whole and every answer reaches its own requester.
TEST_F(ClientTest, ConcurrentRequestsAreSerialisedAndRoutedById) {
  auto client = connect_ready();
  constexpr int kRequests = 40;
  std::vector<std::future<std::expected<std::vector<wire::ContractData>, Error>>> results;
  for (int i = 0; i < kRequests; ++i) {
    results.push_back(testing::start_task(rt_, [client, i]() {
      return client->contract_details(wire::stock_contract("S" + std::to_string(i)));
    }));
  }
  for (int i = 0; i < kRequests; ++i) {
    auto request = session_->next_request();
    ASSERT_TRUE(request.has_value());
    ASSERT_EQ(request->size(), 19u);
    ASSERT_EQ((*request)[0], "9");
    const std::string& id = (*request)[2];
    const std::string& symbol = (*request)[4];
    session_->send(testing::contract_data_fields(id, symbol, "Name of " + symbol, "", ""));
    session_->send({"52", "1", id});
  }
  for (int i = 0; i < kRequests; ++i) {
    ASSERT_EQ(results[i].wait_for(5s), std::future_status::ready);
    auto records = results[i].get();
    ASSERT_TRUE(records.has_value()) << records.error().text;
    ASSERT_EQ(records->size(), 1u);
    EXPECT_EQ(records->front().long_name, "Name of S" + std::to_string(i));
  }
}

TEST_F(ClientTest, ContractDetailsFailOnTimeoutAndOnAMessageOfAnotherKind) {
  options_.request_timeout = 300ms;
  auto client = connect_ready();
  auto silent = testing::run_blocking(
      rt_, [&]() { return client->contract_details(wire::stock_contract("IBM")); });
  ASSERT_FALSE(silent.has_value());
  EXPECT_EQ(silent.error().text, "no answer to the contract details request within 300 ms");

  auto odd = testing::start_task(
      rt_, [&]() { return client->contract_details(wire::stock_contract("IBM")); });
  session_->next_request();  // the first, timed-out request
  auto request = session_->next_request();
  ASSERT_TRUE(request.has_value());
  session_->send(depth_l2((*request)[2], "0", "1"));
  ASSERT_EQ(odd.wait_for(5s), std::future_status::ready);
  auto result = odd.get();
  ASSERT_FALSE(result.has_value());
  EXPECT_THAT(result.error().text, HasSubstr("unexpected message 13"));
}

// With a small stream buffer the reader has to stop reading the socket while the consumer is
// away; nothing may be lost or reordered on the way. (The relay into a task's channel is held up
// the same way in the depth stream's million-row burst.)
TEST_F(ClientTest, SlowConsumerHoldsUpTheReaderWithoutLosingAnything) {
  constexpr std::size_t kCapacity = 16;
  options_.stream_capacity = kCapacity;
  auto client = connect_ready();
  auto sub = subscribe_depth(*client);
  const std::string id = std::to_string(sub.request_id());
  constexpr int kUpdates = 5000;
  std::string burst;
  for (int i = 0; i < kUpdates; ++i)
    burst += ScriptPeer::frame(depth_l2(id, std::to_string(i), "1"));
  session_->send_raw(burst);
  // The stream fills up with far more to come: the reader is parked on it.
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (sub.buffered() < kCapacity && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(1ms);
  }
  ASSERT_EQ(sub.buffered(), kCapacity);
  auto items = take(sub, kUpdates);
  ASSERT_EQ(items.size(), static_cast<std::size_t>(kUpdates));
  for (int i = 0; i < kUpdates; ++i) {
    ASSERT_EQ(std::get<book::DepthUpdate>(items[i]).position, i);
  }
}

}  // namespace
}  // namespace ostrel::ibkr
