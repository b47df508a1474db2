/*
 * Checks how ibkr::connect picks a client id, by the ids the gateway saw, the error returned and
 * the exact log lines. A taken id moves the attempt to the next number, up to ten ids; a close
 * during the handshake earns one more id; other failures end the loop at once. Tests give
 * ScriptPeer a list of plans, used up one per connection, then call connect_to, which blocks until
 * connect has its answer. The last test repeats the fallback against the simulated gateway.
 */
#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "ibkr/connect.hpp"
#include "simgw/server.hpp"
#include "testing/async_run.hpp"
#include "testing/log_capture.hpp"
#include "testing/script_peer.hpp"

namespace ostrel::ibkr {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::LogCapture;
using testing::PeerPlan;
using testing::ScriptPeer;
using After = PeerPlan::After;

config::Args args_for(std::uint16_t port, std::int32_t client_id) {
  config::Args args;
  args.host = "127.0.0.1";
  args.port = port;
  args.client_id = client_id;
  return args;
}

// Sets what the peer does after the opening of the handshake; the other plan fields keep their
// defaults.
PeerPlan plan(After after) {
  PeerPlan p;
  p.after = after;
  return p;
}

// Holds the log capture and the runtime; the tests create their own peers, because the plans
// differ from case to case.
class ConnectTest : public ::testing::Test {
 protected:
  std::expected<std::shared_ptr<Client>, Error> connect_to(std::uint16_t port,
                                                           std::int32_t client_id) {
    return testing::run_blocking(rt_, [port, client_id]() {
      // A short handshake bound keeps a broken case from stalling the suite.
      ClientOptions options;
      options.handshake_timeout = std::chrono::seconds(5);
      return ibkr::connect(args_for(port, client_id), options);
    });
  }
  std::string addr(std::uint16_t port) { return "127.0.0.1:" + std::to_string(port); }

  LogCapture logs_;
  rt::Runtime rt_;
};

TEST_F(ConnectTest, FreeIdConnectsWithExactlyTwoLines) {
  ScriptPeer peer;
  auto client = connect_to(peer.port(), 7);
  ASSERT_TRUE(client.has_value()) << client.error().text;
  EXPECT_EQ((*client)->client_id(), 7);
  // 193 is the version the scripted peer announces when no plan says otherwise.
  EXPECT_EQ((*client)->server_version(), 193);
  EXPECT_THAT(logs_.lines(),
              ElementsAre("INFO ostrel::ibkr: Connecting to IBKR at " + addr(peer.port()) +
                              " (client_id=7)",
                          "INFO ostrel::ibkr: Connected to IBKR at " + addr(peer.port())));
}

// A refusal by error 326 and a close during the handshake ("early eof") both move on to the
// next id, with the same four lines.
TEST_F(ConnectTest, TakenIdFallsBackToTheNextOne) {
  for (const After refusal : {After::InUse, After::CloseEarly}) {
    SCOPED_TRACE(static_cast<int>(refusal));
    // Both refusals run in one test and share logs_, so the lines of the first round must go
    // before the second is matched.
    logs_.clear();
    ScriptPeer peer({plan(refusal), plan(After::Ready)});
    auto client = connect_to(peer.port(), 7);
    ASSERT_TRUE(client.has_value()) << client.error().text;
    EXPECT_EQ((*client)->client_id(), 8);
    EXPECT_THAT(peer.client_ids(), ElementsAre(7, 8));
    const std::string a = addr(peer.port());
    // On an alternate id the closing line is a warning that replaces the usual "Connected to
    // IBKR". The retry number counts attempts, the first included, so id 8 is 2/10.
    EXPECT_THAT(
        logs_.lines(),
        ElementsAre("INFO ostrel::ibkr: Connecting to IBKR at " + a + " (client_id=7)",
                    "WARN ostrel::ibkr: Client ID 7 in use, trying 8",
                    "INFO ostrel::ibkr: Connecting to IBKR at " + a + " (client_id=8, retry 2/10)",
                    "WARN ostrel::ibkr: Connected with alternate client_id=8 (original 7 "
                    "was in use)"));
  }
}

// A gateway closing every connection during the handshake is not told "in use" ten times over:
// one more id, then the close is the answer.
TEST_F(ConnectTest, AGatewayThatClosesEveryHandshakeGetsOneMoreIdOnly) {
  // One plan serves both connections here: the last plan is used again when the list runs out.
  ScriptPeer peer({plan(After::CloseEarly)});
  auto client = connect_to(peer.port(), 7);
  ASSERT_FALSE(client.has_value());
  EXPECT_THAT(client.error().text, HasSubstr("closed by the gateway during the handshake"));
  EXPECT_THAT(peer.client_ids(), ElementsAre(7, 8));
}

TEST_F(ConnectTest, AllTenIdsTakenReturnsTheLastRefusal) {
  ScriptPeer peer({plan(After::InUse)});
  auto client = connect_to(peer.port(), 7);
  ASSERT_FALSE(client.has_value());
  EXPECT_THAT(client.error().text, HasSubstr("326"));
  // Ten attempts from 7 end at 7 + 9 = 16, and the error returned is the one for that id.
  EXPECT_THAT(client.error().text, HasSubstr("client id 16 already in use"));
  EXPECT_THAT(peer.client_ids(), ElementsAre(7, 8, 9, 10, 11, 12, 13, 14, 15, 16));

  const auto lines = logs_.lines();
  // Ten "Connecting" lines with nine "in use" lines between them. The tenth refusal is returned to
  // the caller and not logged.
  ASSERT_EQ(lines.size(), 19u);
  for (int i = 0; i < 10; ++i) {
    const std::string suffix = i == 0 ? "" : ", retry " + std::to_string(i + 1) + "/10";
    EXPECT_EQ(lines[2 * i], "INFO ostrel::ibkr: Connecting to IBKR at " + addr(peer.port()) +
                                " (client_id=" + std::to_string(7 + i) + suffix + ")");
    if (i < 9) {
      EXPECT_EQ(lines[2 * i + 1], "WARN ostrel::ibkr: Client ID " + std::to_string(7 + i) +
                                      " in use, trying " + std::to_string(8 + i));
    }
  }
}

// A free loopback port whose number holds "326": the id-in-use test must not read the text.
std::uint16_t closed_port_named_326() {
  // The numbers 32600 to 32699 all begin with the digits 326.
  for (std::uint16_t port = 32600; port < 32700; ++port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // A successful bind shows that the port is free. The socket never listens, so a later
    // connection there is refused.
    const bool free = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    if (free) return port;
  }
  // With the whole range taken, another closed port keeps the test running, though without the
  // digits it is after.
  return ScriptPeer::closed_port();
}

TEST_F(ConnectTest, RefusedPortIsReturnedAtOnceWithTheOsReason) {
  // The error text includes the address, so for the second port it holds "326" without being error
  // 326; taking it for a refusal would add retry lines to the log.
  for (const std::uint16_t port : {ScriptPeer::closed_port(), closed_port_named_326()}) {
    SCOPED_TRACE(port);
    logs_.clear();
    auto client = connect_to(port, 7);
    ASSERT_FALSE(client.has_value());
    EXPECT_THAT(client.error().text, HasSubstr(addr(port)));
    EXPECT_THAT(client.error().text, HasSubstr("refused"));
    EXPECT_THAT(logs_.lines(), ElementsAre("INFO ostrel::ibkr: Connecting to IBKR at " +
                                           addr(port) + " (client_id=7)"));
  }
}

TEST_F(ConnectTest, OtherFailureAfterARefusalEndsTheLoop) {
  PeerPlan too_new;
  too_new.server_version = 201;
  ScriptPeer peer({plan(After::InUse), too_new});
  auto client = connect_to(peer.port(), 7);
  ASSERT_FALSE(client.has_value());
  EXPECT_THAT(client.error().text, HasSubstr("server version 201"));
  // Id 8 is missing because the client gives up on the announced version before it sends its id.
  EXPECT_THAT(peer.client_ids(), ElementsAre(7));
  const auto lines = logs_.lines();
  // Connecting with 7, the refusal, connecting with 8: the final failure adds no line.
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_THAT(lines[2], HasSubstr("(client_id=8, retry 2/10)"));
}

TEST_F(ConnectTest, NextConnectStartsAtTheConfiguredIdAgain) {
  // Three plans for three connections: the first call uses two, and the second call gets the last.
  ScriptPeer peer({plan(After::InUse), plan(After::Ready), plan(After::Ready)});
  auto first = connect_to(peer.port(), 7);
  ASSERT_TRUE(first.has_value()) << first.error().text;
  EXPECT_EQ((*first)->client_id(), 8);
  auto second = connect_to(peer.port(), 7);
  ASSERT_TRUE(second.has_value()) << second.error().text;
  EXPECT_EQ((*second)->client_id(), 7);
  EXPECT_THAT(peer.client_ids(), ElementsAre(7, 8, 7));
}

// The simulated gateway is written apart from this client: the refusal must read the same.
TEST_F(ConnectTest, SimulatedGatewayRefusalsMoveOnToAFreeId) {
  simgw::Options options;
  options.taken = {7, 8};
  simgw::Server gateway(options);
  auto client = connect_to(gateway.port(), 7);
  ASSERT_TRUE(client.has_value()) << client.error().text;
  EXPECT_EQ((*client)->client_id(), 9);
  // Waits for the statistics, since the gateway may record the id after connect has returned. It
  // lists accepted ids here, whereas ScriptPeer also lists the refused ones.
  EXPECT_TRUE(
      gateway.wait_for([](const simgw::Stats& s) { return s.client_ids == std::vector<int>{9}; }));
  // The warning names the configured id, not 8, which was the last one refused.
  EXPECT_EQ(logs_.lines().back(),
            "WARN ostrel::ibkr: Connected with alternate client_id=9 (original 7 was in use)");
}

}  // namespace
}  // namespace ostrel::ibkr
