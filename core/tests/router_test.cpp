/*
 * Feeds hand-built gateway messages to a Router and checks what each request ends up with, with no
 * network and no running event loop. Items for a stream are held by the router until deliver()
 * moves them into the stream's bounded queue; deliver() returns true while something did not fit.
 * A contract details request is settled by route() itself, on its end marker or on a failure.
 * close() ends the streams, fails the open request and refuses later routes.
 */
#include "ibkr/router.hpp"

#include <gtest/gtest.h>

#include <asio/io_context.hpp>

#include <memory>
#include <string>
#include <vector>

namespace ostrel::ibkr::detail {
namespace {

using book::DepthOperation;
using book::DepthSide;
using book::DepthUpdate;

// Request ids of the fixture's three routes. The tests use other numbers for routes of their own
// and for an id nobody has.
constexpr int kDepth = 1;
constexpr int kTicks = 2;
constexpr int kDetails = 3;

wire::ErrorMessage error(int id, int code, std::string text) {
  wire::ErrorMessage m;
  m.id = id;
  m.code = code;
  m.text = std::move(text);
  return m;
}

wire::TickByTickLast last(int id, std::int64_t time, double price, double size,
                          std::string_view exchange) {
  wire::TickByTickLast m;
  m.req_id = id;
  m.time = time;
  m.price = price;
  m.size = size;
  m.exchange = exchange;
  return m;
}

wire::ContractData contract(int id, std::string symbol = {}) {
  wire::ContractData m;
  m.req_id = id;
  m.symbol = std::move(symbol);
  return m;
}

class RouterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(router.add(kDepth, depth));
    ASSERT_TRUE(router.add(kTicks, ticks));
    ASSERT_TRUE(router.add(kDetails, details));
  }

  // By value, so a test can pass a message built in place and the router still gets an object of
  // its own.
  void route(wire::Message message) { router.route(message); }

  // take() appends to `out`, up to 100 items a call. The loop stops on Empty as well as on Ended,
  // so it works on open and on ended streams.
  template <class Item>
  static std::vector<Item> drain(rt::BoundedQueue<Item>& stream) {
    std::vector<Item> out;
    while (stream.take(out, 100) == rt::Take::Value) {
    }
    return out;
  }

  // Supplies executors only; nothing calls run(). Declared first so that it is destroyed last,
  // after the router and the streams that were given its executor.
  asio::io_context io;
  Router router;
  std::shared_ptr<DepthStream> depth = std::make_shared<DepthStream>(io.get_executor(), 100);
  std::shared_ptr<TickStream> ticks = std::make_shared<TickStream>(io.get_executor(), 100);
  std::shared_ptr<DetailsRequest> details = std::make_shared<DetailsRequest>(io.get_executor());
};

// One table of decoded messages, and what each request ends up with.
TEST_F(RouterTest, EachMessageReachesTheRequestItAnswersHeldUntilDelivered) {
  // Side 1 comes out as Bid and operation 0 as Insert in the list below.
  route(wire::MktDepthL2{.req_id = kDepth, .position = 0, .market_maker = "ARCA", .operation = 0,
                         .side = 1, .price = 10.5, .size = 300});
  // An unknown operation code does not end the stream: it becomes an IgnoredDepthRow in its place
  // in the order.
  route(wire::MktDepth{.req_id = kDepth, .position = 1, .operation = 7, .side = 1});
  // The code decides the kind of item: 2152 arrives as a Notice, 317 as a GatewayError.
  route(error(kDepth, 2152, "coverage"));
  route(error(kDepth, 317, "reset"));
  route(last(kTicks, 5, 10.5, 100, "IEX"));
  route(error(kTicks, 10190, "max tick-by-tick"));
  // Id -1 names no request. The depth stream gets this as a Notice even after its 317 error, while
  // the tick stream's items end with error 10190.
  route(error(-1, 1100, "connectivity lost"));
  route(error(-1, 2104, "farm ok"));  // logged only
  route(wire::MktDepthL2{.req_id = 99, .market_maker = "NSDQ", .size = 1});  // nobody's
  route(contract(kDetails, "AAPL"));
  route(last(kDepth, 0, 1, 1, ""));  // a stream ignores the wrong kind
  std::vector<DepthItem> early;
  EXPECT_EQ(depth->take(early, 1), rt::Take::Empty) << "stream items wait for deliver()";

  EXPECT_FALSE(router.deliver());
  EXPECT_EQ(drain(*depth),
            (std::vector<DepthItem>{
                DepthUpdate{.market_maker = "ARCA", .price = 10.5, .size = 300, .position = 0,
                            .side = DepthSide::Bid, .operation = DepthOperation::Insert},
                book::IgnoredDepthRow{"unknown operation code 7 (side 1, position 1)"},
                Notice{2152, "coverage"}, GatewayError{317, "reset"},
                Notice{1100, "connectivity lost"}}));
  EXPECT_EQ(drain(*ticks), (std::vector<TickItem>{TickPrint{5, 10.5, 100, "IEX"},
                                                  GatewayError{10190, "max tick-by-tick"}}));
  EXPECT_FALSE(details->outcome()) << "still waiting for its end marker";

  route(wire::ContractDataEnd{.req_id = kDetails});
  // Two layers: the outer optional says whether the request is settled, the inner result whether
  // it succeeded. Both have to be checked before the records are read.
  const auto outcome = details->outcome();
  ASSERT_TRUE(outcome && *outcome);
  ASSERT_EQ((*outcome)->size(), 1u);
  EXPECT_EQ((*outcome)->front().symbol, "AAPL");
  EXPECT_TRUE(router.add(kDetails, details)) << "a finished request's route is gone";
}

TEST_F(RouterTest, AContractDetailsRequestFailsOnAnErrorTheWrongKindOrTooManyRecords) {
  // The flood sends kMaxContractRecords + 1 messages, which is 65: the limit of 64 is still
  // allowed and the last one makes the request fail.
  const struct {
    const char* what;
    std::vector<wire::Message> messages;
    std::string failure;
  } cases[] = {
      {"error", {error(kDetails, 200, "no security")},
       "[200] no security"},
      {"depth row", {wire::MktDepthL2{.req_id = kDetails, .market_maker = "ARCA"}},
       "unexpected message 13 for the contract details request"},
      {"bid/ask tick", {wire::TickByTickBidAsk{.req_id = kDetails}},
       "unexpected message 99 for the contract details request"},
      {"flood",
       std::vector<wire::Message>(kMaxContractRecords + 1, contract(kDetails)),
       "more than 64 contract details records for one request; a stock has one"},
  };
  for (const auto& c : cases) {
    // A new request for each case, since the one from the case before already holds its failure.
    details = std::make_shared<DetailsRequest>(io.get_executor());
    ASSERT_TRUE(router.add(kDetails, details));
    for (auto message : c.messages) router.route(message);
    const auto outcome = details->outcome();
    ASSERT_TRUE(outcome) << c.what;
    ASSERT_FALSE(*outcome) << c.what;
    EXPECT_EQ(outcome->error().text, c.failure) << c.what;
    // Records collected before the failure are dropped, which matters for the flood, where 64 had
    // come in.
    EXPECT_TRUE(details->records.empty()) << c.what;
  }
}

TEST_F(RouterTest, AFullStreamParksTheReaderAndKeepsWhatDidNotFit) {
  // Two places for five rows, so the first deliver() cannot fit them all and has to return true.
  auto small = std::make_shared<DepthStream>(io.get_executor(), 2);
  ASSERT_TRUE(router.add(7, small));
  for (int i = 0; i < 5; ++i) {
    route(wire::MktDepthL2{.req_id = 7, .position = i, .market_maker = "ARCA", .size = 1});
  }
  std::vector<DepthItem> got;
  int parked = 0;
  while (router.deliver()) {
    ++parked;
    // Frees one place per round; without it deliver() would return true for ever.
    small->take(got, 1);
  }
  while (small->take(got, 10) == rt::Take::Value) {
  }
  EXPECT_GT(parked, 0);
  ASSERT_EQ(got.size(), 5u);
  // The rows differ only in position, so positions 0 to 4 in order show that none was lost,
  // repeated or moved.
  for (int i = 0; i < 5; ++i) EXPECT_EQ(std::get<DepthUpdate>(got[i]).position, i);
}

TEST_F(RouterTest, CloseEndsEveryStreamFailsEveryRequestAndRefusesNewRoutes) {
  auto small = std::make_shared<TickStream>(io.get_executor(), 1);
  ASSERT_TRUE(router.add(8, small));
  // The first print fills the stream's single place and the second stays with the router, so
  // deliver() reports that it is parked.
  route(last(8, 0, 1, 1, ""));
  route(last(8, 0, 2, 1, ""));
  ASSERT_TRUE(router.deliver()) << "parked on the full stream";
  router.remove(8);  // its consumer went, but the reader still holds a print for it

  // Only the first close counts: the second returns false and its reason does not replace
  // "connection lost".
  EXPECT_TRUE(router.close("connection lost"));
  EXPECT_FALSE(router.close("again"));
  EXPECT_TRUE(depth->ended());
  EXPECT_EQ(depth->end_reason(), "connection lost");
  EXPECT_TRUE(ticks->ended());
  EXPECT_TRUE(small->ended()) << "a stream the reader waits for is ended too";
  const auto outcome = details->outcome();
  ASSERT_TRUE(outcome && !*outcome);
  EXPECT_EQ(outcome->error().text, "connection lost");
  EXPECT_FALSE(router.add(9, depth));
  EXPECT_TRUE(router.closed());
}

}  // namespace
}  // namespace ostrel::ibkr::detail
