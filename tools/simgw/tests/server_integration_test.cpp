/*
 * Drives a live simulator over sockets as a client would: handshake, contract details, depth,
 * prints, and the faults that options can switch on. Each test sets Options, starts a Server on
 * its own port, sends requests through TestClient and reads typed messages, often rebuilding the
 * book from them. The server's stats show what it has taken in, and wait_for is used where a count
 * may lag behind the client. Silence is proved by a later answer where possible and by a short
 * quiet window otherwise.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <thread>

#include "book/depth_book.hpp"
#include "ibkr/wire/field_writer.hpp"
#include "requests.hpp"
#include "simgw/depth_model.hpp"
#include "simgw/server.hpp"
#include "test_client.hpp"

namespace ostrel::simgw {
namespace {

using namespace std::chrono_literals;
using ibkr::wire::ContractData;
using ibkr::wire::ContractDataEnd;
using ibkr::wire::ErrorMessage;
using ibkr::wire::ManagedAccounts;
using ibkr::wire::Message;
using ibkr::wire::MktDepth;
using ibkr::wire::MktDepthL2;
using ibkr::wire::NextValidId;
using ibkr::wire::TickByTickLast;
using testing::as;
using testing::fast;
using testing::kDepthReq;
using testing::kTradeReq;
using testing::req_depth;
using testing::req_details;
using testing::req_trades;
using testing::TestClient;

// The proof that a cancelled stream (messages of type Cancelled) stays silent, in place of a quiet
// window: a contract-details request sent after the cancel is answered after all the server sent
// before it; from its end on, `pace` messages of a stream still running (type Running) come and
// none of the cancelled one's among them.
template <class Cancelled, class Running>
::testing::AssertionResult silent_after_marker(TestClient& c, int pace) {
  constexpr int kMarker = 9001;
  c.send(req_details(c, kMarker, "IBM"));
  for (;;) {
    const auto m = c.next_message();
    if (!m) return ::testing::AssertionFailure() << "no end of the marker's answer";
    if (const auto* e = as<ContractDataEnd>(m); e && e->req_id == kMarker) break;
  }
  int cancelled = 0;
  // Messages of the cancelled stream read before the marker's end were not counted, as they may
  // have been sent before the cancel was read. From here on each one is an error; reading goes on
  // to the full pace so that the failure can tell how many came.
  for (int running = 0; running < pace;) {
    const auto m = c.next_message();
    if (!m) return ::testing::AssertionFailure() << "the running stream stopped at " << running;
    if (as<Running>(m)) ++running;
    if (as<Cancelled>(m)) ++cancelled;
  }
  if (cancelled > 0) {
    return ::testing::AssertionFailure() << cancelled << " messages of the cancelled stream came";
  }
  return ::testing::AssertionSuccess();
}

// A client's book fed from the socket, checked after every row.
struct Replay {
  book::DepthBook book{"IBM"};
  int rows = 0;
  int max_rows = 10;
  std::set<std::string> venues;
  // The largest size each side ever had, since a side may be shorter again when the run ends.
  std::size_t fullest_bids = 0;
  std::size_t fullest_asks = 0;

  void apply(const MktDepthL2& m) {
    venues.emplace(m.market_maker);
    // Side 1 on the wire is the bid. The operation number is passed on as the book's enum, so the
    // two must keep the same numbering.
    book.apply(book::DepthUpdate{std::string(m.market_maker), m.price,
                                 static_cast<std::int64_t>(m.size), m.position,
                                 m.side == 1 ? book::DepthSide::Bid : book::DepthSide::Ask,
                                 static_cast<book::DepthOperation>(m.operation)});
    ++rows;
    fullest_bids = std::max(fullest_bids, book.bids.size());
    fullest_asks = std::max(fullest_asks, book.asks.size());
  }

  // Rows numbered 0.. without gaps, best first, within the limit.
  void check() const {
    // Equal prices at neighbouring positions are allowed, as several venues can quote the same
    // price. Only the best bid and best ask must differ. A failed ASSERT leaves just this
    // function, so callers that should stop wrap it in ASSERT_NO_FATAL_FAILURE.
    for (const auto* side : {&book.bids, &book.asks}) {
      ASSERT_LE(side->size(), static_cast<std::size_t>(max_rows));
      std::int32_t expect = 0;
      double last = 0;
      for (const auto& [pos, entry] : *side) {
        ASSERT_EQ(pos, expect++);
        if (pos > 0) {
          if (side == &book.bids) {
            ASSERT_LE(entry.price, last);
          } else {
            ASSERT_GE(entry.price, last);
          }
        }
        last = entry.price;
      }
    }
    if (!book.bids.empty() && !book.asks.empty()) {
      ASSERT_LT(*book.best_bid(), *book.best_ask());
    }
  }
};

TEST(SimGw, HandshakeAtTheChosenVersionThenAccountsIdAndFarmNotices) {
  for (const int version : {193, 176, 146}) {
    SCOPED_TRACE(version);
    Options o;
    o.server_version = version;
    // Each version gets a fresh server, and the messages are read one by one, so an extra or
    // misplaced one fails the test.
    Server server(o);
    TestClient c(server.port());
    ASSERT_EQ(c.hello(), version);
    c.start_api(7);
    const auto accounts = c.next_message();
    ASSERT_NE(as<ManagedAccounts>(accounts), nullptr);
    EXPECT_EQ(as<ManagedAccounts>(accounts)->accounts,
              (std::vector<std::string>{"DU1234567", "DU7654321"}));
    EXPECT_NE(as<NextValidId>(c.next_message()), nullptr);
    for (const int code : {2104, 2106, 2158}) {
      const auto notice = c.next_message();
      ASSERT_NE(as<ErrorMessage>(notice), nullptr);
      EXPECT_EQ(as<ErrorMessage>(notice)->id, -1);
      EXPECT_EQ(as<ErrorMessage>(notice)->code, code);
    }
    // Waits for the stats to show the id instead of reading them once.
    EXPECT_TRUE(server.wait_for([](const Stats& s) { return s.client_ids == std::vector{7}; }));
  }
}

TEST(SimGw, AnswersTheClientsMaximumAndClosesOnAFloorAboveItsOwn) {
  Options o;
  o.server_version = 176;
  Server server(o);
  TestClient lower(server.port());
  // The lower of the two maxima wins: 150 against 176 gives 150. Below, the client accepts nothing
  // under 180, so no common version exists and the connection is closed.
  EXPECT_EQ(lower.hello(100, 150), 150);
  TestClient above(server.port());
  EXPECT_EQ(above.hello(180, 193), 0);
  EXPECT_TRUE(above.wait_closed());
}

TEST(SimGw, ClientIdInUseIsRefusedWith326AndTheFirstSessionGoesOn) {
  Options o;
  // Id 3 is marked as taken without any connection holding it, while 7 is held by the live first
  // client. Both must be refused alike.
  o.taken = {3};
  Server server(o);
  TestClient first(server.port());
  ASSERT_TRUE(first.connect_api(7));

  for (const int id : {7, 3}) {
    SCOPED_TRACE(id);
    TestClient second(server.port());
    // The handshake still succeeds; the refusal comes only once the client names its id.
    ASSERT_NE(second.hello(), 0);
    second.start_api(id);
    const auto refusal = second.next_message();
    ASSERT_NE(as<ErrorMessage>(refusal), nullptr);
    EXPECT_EQ(as<ErrorMessage>(refusal)->id, -1);
    EXPECT_EQ(as<ErrorMessage>(refusal)->code, 326);
    EXPECT_NE(as<ErrorMessage>(refusal)->text.find("already in use"), std::string::npos);
    EXPECT_TRUE(second.wait_closed());
  }

  // A complete answer on the first connection shows that the refused ones left it alone.
  first.send(req_details(first, 1, "IBM"));
  while (true) {
    const auto m = first.next_message();
    ASSERT_TRUE(m.has_value()) << "first session disturbed";
    if (as<ContractDataEnd>(m)) break;
  }
  EXPECT_EQ(server.stats().client_ids, std::vector{7});
  EXPECT_EQ(server.stats().live_connections, 1u);
}

TEST(SimGw, ClientIdIsFreeAgainOnceItsConnectionCloses) {
  Server server(Options{});
  {
    TestClient first(server.port());
    ASSERT_TRUE(first.connect_api(7));
  }
  // The server learns of the closed socket some time after the client is gone. Connecting before
  // it has let go of the id could be refused with 326.
  ASSERT_TRUE(server.wait_for([](const Stats& s) { return s.client_ids.empty(); }));
  TestClient again(server.port());
  EXPECT_TRUE(again.connect_api(7));
}

struct DetailsCase {
  const char* name;
  std::string symbol;
  Options options;
  int records;  // -1: error 200 instead
  bool end_marker;
  std::string long_name;  // of the first record
};

TEST(SimGw, ContractDetailsForEverySymbolAndTheScriptedOnes) {
  // Builds the options within the table row from a small function that sets one switch.
  const auto with = [](auto set) {
    Options o;
    set(o);
    return o;
  };
  const DetailsCase cases[] = {
      {"known", "AAPL", {}, 1, true, "APPLE INC"},
      {"generic", "ZZZQ", {}, 1, true, "ZZZQ HOLDINGS INC"},
      {"multi", "MULTI", {}, 2, true, "MULTI LISTED HOLDINGS INC"},
      {"empty", "EMPTY", {}, 0, true, ""},
      {"nosuch", "NOSUCH", {}, -1, false, ""},
      {"--contract-error", "AAPL", with([](Options& o) { o.contract_error = true; }), -1, false,
       ""},
      {"--contract-empty", "AAPL", with([](Options& o) { o.contract_empty = true; }), 0, true, ""},
      {"--contract-silent", "AAPL", with([](Options& o) { o.contract_silent = true; }), 0, false,
       ""},
  };
  for (const auto& t : cases) {
    SCOPED_TRACE(t.name);
    Server server(t.options);
    TestClient c(server.port());
    // The server has to be asked on a working session, so that the missing answer of the silent
    // case is due to its switch and not to a failed connection.
    ASSERT_TRUE(c.connect_api(1));
    // Let the farm notices pass.
    for (int i = 0; i < 3; ++i) ASSERT_NE(as<ErrorMessage>(c.next_message()), nullptr);
    c.send(req_details(c, 4001, t.symbol));
    std::vector<ContractData> records;
    bool ended = false;
    bool failed = false;
    // The end of the answer cannot be awaited by its marker, because the error and silent cases
    // send none. A quiet 300 ms ends the reading instead.
    while (auto m = c.next_message(300ms)) {
      if (const auto* r = as<ContractData>(m)) records.push_back(*r);
      if (const auto* e = as<ContractDataEnd>(m)) ended = e->req_id == 4001;
      if (const auto* e = as<ErrorMessage>(m)) failed = e->id == 4001 && e->code == 200;
    }
    // The -1 of the error cases stands for a 200 error and, further down, for zero records. The
    // silent case expects neither an error nor an end.
    EXPECT_EQ(failed, t.records == -1);
    EXPECT_EQ(ended, t.end_marker);
    EXPECT_EQ(static_cast<int>(records.size()), std::max(t.records, 0));
    if (!records.empty()) {
      EXPECT_EQ(records[0].req_id, 4001);
      EXPECT_EQ(records[0].symbol, t.symbol);
      EXPECT_EQ(records[0].long_name, t.long_name);
      EXPECT_FALSE(records[0].industry.empty());
      EXPECT_FALSE(records[0].category.empty());
    }
    // Counted even when nothing is sent back, which shows that the silent case did read the
    // request.
    EXPECT_EQ(server.stats().req_contract_details, 1u);
  }
}

TEST(SimGw, SmartDepthKeepsAListBookInOrderAndCancelStopsIt) {
  for (const int version : {193, 146}) {
    SCOPED_TRACE(version);
    Options o = fast();
    o.server_version = version;
    Server server(o);
    TestClient c(server.port());
    ASSERT_TRUE(c.connect_api(1));
    c.send(req_depth(c, 10));

    Replay replay;
    bool notice = false;
    // The limit counts rows and not messages, and the book is checked after each row, so a failure
    // names the first row that broke it.
    while (replay.rows < 2000) {
      const auto m = c.next_message();
      ASSERT_TRUE(m.has_value());
      if (const auto* e = as<ErrorMessage>(m); e && e->code == 2152) {
        EXPECT_EQ(e->id, kDepthReq);
        EXPECT_EQ(replay.rows, 0) << "the venue notice comes before the rows";
        notice = true;
      }
      if (const auto* d = as<MktDepthL2>(m)) {
        ASSERT_EQ(d->req_id, kDepthReq);
        EXPECT_TRUE(d->is_smart_depth);
        replay.apply(*d);
        ASSERT_NO_FATAL_FAILURE(replay.check()) << "after row " << replay.rows;
      }
    }
    EXPECT_TRUE(notice);
    // Both sides must have been filled to the requested ten rows at some time; check only ensures
    // that they never hold more.
    EXPECT_EQ(replay.fullest_bids, 10u);
    EXPECT_EQ(replay.fullest_asks, 10u);
    for (const auto& venue : replay.venues) {
      const auto known = DepthModel::venues();
      EXPECT_NE(std::find(known.begin(), known.end(), venue), known.end()) << venue;
    }
    EXPECT_GE(replay.venues.size(), 5u);

    c.send(*ibkr::wire::cancel_mkt_depth(c.version(), kDepthReq, true));
    // Trades are started after the cancel so that something is still running to measure the
    // silence against.
    c.send(req_trades(c));  // the pace
    // The second pair of parentheses keeps the comma between the template arguments from splitting
    // the macro's argument.
    EXPECT_TRUE((silent_after_marker<MktDepthL2, TickByTickLast>(c, 40)));
    // Needs no wait_for: the marker's request was sent after the cancel and has been answered, so
    // the cancel has been handled.
    const auto s = server.stats();
    EXPECT_EQ(s.cancel_mkt_depth, 1u);
    EXPECT_EQ(s.live_depth_streams, 0u);
  }
}

TEST(SimGw, PlainDepthRequestGetsRowsWithoutMarketMaker) {
  Server server(fast());
  TestClient c(server.port());
  ASSERT_TRUE(c.connect_api(1));
  // With the smart flag off, rows come as MktDepth, which has no market maker field; a single
  // MktDepthL2 fails the test.
  c.send(req_depth(c, 5, false));
  int rows = 0;
  while (rows < 50) {
    const auto m = c.next_message();
    ASSERT_TRUE(m.has_value());
    ASSERT_EQ(as<MktDepthL2>(m), nullptr);
    if (as<MktDepth>(m)) ++rows;
  }
}

TEST(SimGw, AllLastPrintsTradeAtTheBookAndCancelStopsThem) {
  Server server(fast());
  TestClient c(server.port());
  ASSERT_TRUE(c.connect_api(1));
  c.send(req_depth(c, 10));
  c.send(req_trades(c));
  std::optional<double> bid;
  std::optional<double> ask;
  book::DepthBook book("IBM");
  int prints = 0;
  std::set<std::string> exchanges;
  while (prints < 100) {
    const auto m = c.next_message();
    ASSERT_TRUE(m.has_value());
    if (const auto* d = as<MktDepthL2>(m)) {
      // The size is set to 1 since only the prices are used here.
      book.apply(book::DepthUpdate{std::string(d->market_maker), d->price, 1, d->position,
                                   d->side == 1 ? book::DepthSide::Bid : book::DepthSide::Ask,
                                   static_cast<book::DepthOperation>(d->operation)});
    }
    if (const auto* t = as<TickByTickLast>(m)) {
      ++prints;
      EXPECT_EQ(t->req_id, kTradeReq);
      EXPECT_EQ(t->tick_type, 2);
      // Print times are whole seconds, and five seconds allow for a slow machine.
      EXPECT_NEAR(static_cast<double>(t->time), static_cast<double>(std::time(nullptr)), 5.0);
      EXPECT_GT(t->size, 0.0);
      EXPECT_FALSE(t->exchange.empty());
      exchanges.emplace(t->exchange);
      // The book was sent before the print, so the print is within its spread.
      ASSERT_TRUE(book.best_bid() && book.best_ask());
      // The tiny margin absorbs floating-point rounding, so a print exactly at the bid or the ask
      // passes.
      EXPECT_GE(t->price, *book.best_bid() - 1e-9);
      EXPECT_LE(t->price, *book.best_ask() + 1e-9);
    }
  }
  EXPECT_GE(exchanges.size(), 3u);
  c.send(*ibkr::wire::cancel_tick_by_tick(c.version(), kTradeReq));
  // The roles are swapped here: depth runs on and sets the pace. fast() gives it ten times the
  // trade rate, hence 400 rows where the depth test used 40 prints.
  EXPECT_TRUE((silent_after_marker<TickByTickLast, MktDepthL2>(c, 400)));
  const auto s = server.stats();
  EXPECT_EQ(s.cancel_tick_by_tick, 1u);
  EXPECT_EQ(s.live_trade_streams, 0u);
}

TEST(SimGw, BurstSendsExactlyNRowsThenTheMarker) {
  Options o;
  // With both rates at zero nothing follows the burst, so the marker is the last message.
  o.burst = 200000;
  o.rate = 0;
  o.trade_rate = 0;
  Server server(o);
  TestClient c(server.port());
  ASSERT_TRUE(c.connect_api(1));
  c.send(req_depth(c, 10));
  Replay replay;
  const auto start = std::chrono::steady_clock::now();
  for (;;) {
    const auto m = c.next_message();
    ASSERT_TRUE(m.has_value()) << "after " << replay.rows << " rows";
    const auto* d = as<MktDepthL2>(m);
    if (!d) continue;
    replay.apply(*d);
    // The marker is itself a depth row, known by its price, and has been applied and counted by
    // now: 200000 rows and the marker make 200001.
    if (d->price == kBurstMarkerPrice) break;
  }
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  // The throughput goes into the test report only; no limit is set on it.
  RecordProperty("burst_rows_per_second", static_cast<int>(replay.rows / seconds));
  EXPECT_EQ(replay.rows, 200001);
  replay.check();
  const auto* deepest_ask =
      replay.book.asks.find(static_cast<std::int32_t>(replay.book.asks.size()) - 1);
  ASSERT_NE(deepest_ask, nullptr);
  EXPECT_EQ(deepest_ask->price, kBurstMarkerPrice);
  EXPECT_FALSE(c.next_message(200ms).has_value()) << "nothing after the marker";
}

TEST(SimGw, DepthErrorAnswersTheRequestWithoutRows) {
  for (const int code : {309, 354, 10092}) {
    SCOPED_TRACE(code);
    Options o = fast();
    o.depth_error = code;
    Server server(o);
    TestClient c(server.port());
    ASSERT_TRUE(c.connect_api(1));
    c.send(req_depth(c));
    bool got = false;
    // Reads until it has been quiet for 300 ms, so rows sent after the error would be caught as
    // well.
    while (auto m = c.next_message(300ms)) {
      ASSERT_EQ(as<MktDepthL2>(m), nullptr);
      if (const auto* e = as<ErrorMessage>(m); e && e->id == kDepthReq) {
        EXPECT_EQ(e->code, code);
        got = true;
      }
    }
    EXPECT_TRUE(got);
  }
}

TEST(SimGw, ResetSends317AndRebuildsTheSameBookWithInserts) {
  Options o = fast();
  o.reset_every = 40;
  Server server(o);
  TestClient c(server.port());
  ASSERT_TRUE(c.connect_api(1));
  c.send(req_depth(c, 10));
  Replay replay;
  int resets = 0;
  std::optional<book::DepthBook> before;  // the book as it stood at the reset
  std::size_t rebuild_left = 0;
  // Runs on past the third reset until its rebuild is finished, so that each of the three is
  // compared.
  while (resets < 3 || rebuild_left > 0) {
    const auto m = c.next_message();
    ASSERT_TRUE(m.has_value());
    if (const auto* e = as<ErrorMessage>(m); e && e->code == 317) {
      EXPECT_EQ(e->id, kDepthReq);
      ASSERT_EQ(rebuild_left, 0u) << "reset in the middle of a rebuild";
      before = replay.book;
      // One insert is due for each row held at the reset: ten bids and ten asks make 20 rows,
      // fewer than the 40 between resets.
      rebuild_left = before->bids.size() + before->asks.size();
      // The client has to empty its own book on a 317. Otherwise the inserts would pile up on the
      // old rows and break the size limit in check.
      replay.book.apply(book::DepthReset{});
      ++resets;
    }
    if (const auto* d = as<MktDepthL2>(m)) {
      replay.apply(*d);
      ASSERT_NO_FATAL_FAILURE(replay.check());
      if (rebuild_left > 0) {
        EXPECT_EQ(d->operation, 0) << "the book comes back as inserts";
        // The books are compared only at the last insert, because until then the new one is
        // incomplete.
        if (--rebuild_left == 0) {
          EXPECT_EQ(replay.book.bids, before->bids);
          EXPECT_EQ(replay.book.asks, before->asks);
        }
      }
    }
  }
}

TEST(SimGw, EndAfterClosesAfterExactlyNRows) {
  Options o = fast();
  o.end_after = 25;
  Server server(o);
  TestClient c(server.port());
  ASSERT_TRUE(c.connect_api(1));
  c.send(req_depth(c, 10));
  int rows = 0;
  // Ends when the server closes or after two quiet seconds; the wait_closed below tells which it
  // was.
  while (auto m = c.next_message(2s)) {
    if (as<MktDepthL2>(m)) ++rows;
  }
  EXPECT_EQ(rows, 25);
  EXPECT_TRUE(c.wait_closed());
}

TEST(SimGw, GarbageFrameIsSkippableAndTheStreamGoesOn) {
  Options o = fast();
  o.garbage_after = 5;
  Server server(o);
  TestClient c(server.port());
  ASSERT_TRUE(c.connect_api(1));
  c.send(req_depth(c, 10));
  int rows = 0;
  // Going on to 100 rows, far past row 5, shows that the frames after the bad one are still found
  // at the right place.
  while (rows < 100) {
    const auto m = c.next_message();
    ASSERT_TRUE(m.has_value());
    if (as<MktDepthL2>(m)) ++rows;
  }
  EXPECT_EQ(c.undecodable(), 1);
}

TEST(SimGw, OversizeAnnouncesMoreThanTheFrameCap) {
  Options o = fast();
  o.oversize_after = 5;
  Server server(o);
  TestClient c(server.port());
  ASSERT_TRUE(c.connect_api(1));
  c.send(req_depth(c, 10));
  int rows = 0;
  while (auto m = c.next_message(1s)) {
    if (as<MktDepthL2>(m)) ++rows;
  }
  // Unlike garbage, a length above the cap ends the stream for this client: it cannot read on to
  // the next frame, so the count stays at the five rows sent before.
  EXPECT_EQ(rows, 5);
  EXPECT_TRUE(c.framing_error());
}

TEST(SimGw, HandshakeFaults) {
  {
    Options o;
    o.close_in_handshake = true;
    Server server(o);
    TestClient c(server.port());
    EXPECT_EQ(c.hello(), 0);
    EXPECT_TRUE(c.wait_closed());
  }
  {
    Options o;
    o.silent = true;
    Server server(o);
    TestClient c(server.port());
    // Both faults make hello return 0. Whether the connection closes afterwards is what tells them
    // apart.
    EXPECT_EQ(c.hello(100, 193, 300ms), 0);
    EXPECT_FALSE(c.wait_closed(100ms)) << "silent keeps the connection open";
  }
}

TEST(SimGw, StallStopsReadingOnceDepthStreams) {
  Options o = fast();
  o.stall = true;
  Server server(o);
  TestClient c(server.port());
  ASSERT_TRUE(c.connect_api(1));
  c.send(req_depth(c, 10));
  // Reading stops only once depth is streaming, so the requests below must not be sent before rows
  // have gone out, or they could still be read.
  ASSERT_TRUE(server.wait_for([](const Stats& s) { return s.depth_messages_sent > 50; }));
  c.send(*ibkr::wire::cancel_mkt_depth(c.version(), kDepthReq, true));
  c.send(req_trades(c));
  c.send(req_details(c, 9, "IBM"));
  // None of the three is answered while the depth keeps its pace (a reader would have taken
  // them within a few rows).
  for (int rows = 0; rows < 400;) {
    const auto m = c.next_message();
    ASSERT_TRUE(m.has_value()) << "after " << rows << " rows";
    ASSERT_EQ(as<TickByTickLast>(m), nullptr);
    ASSERT_EQ(as<ContractData>(m), nullptr);
    ASSERT_EQ(as<ContractDataEnd>(m), nullptr);
    if (as<MktDepthL2>(m)) ++rows;
  }
  const auto s = server.stats();
  // Zero counts show that the requests were never read, rather than read and left unanswered, and
  // the depth stream is still live despite the cancel.
  EXPECT_EQ(s.cancel_mkt_depth, 0u);
  EXPECT_EQ(s.req_tick_by_tick, 0u);
  EXPECT_EQ(s.live_depth_streams, 1u);
}

TEST(SimGw, UnknownRequestsAreIgnored) {
  Server server(fast());
  TestClient c(server.port());
  ASSERT_TRUE(c.connect_api(1));
  // reqMarketDataType (59) and a made-up id.
  ibkr::wire::FieldWriter w;
  c.send(w.add_int(59).add_int(1).add_int(3).finish());
  c.send(w.add_int(4242).add_string("junk").finish());
  // An ordinary request behind the two unknown ones: its answer shows that they were skipped whole
  // and that the connection stayed usable.
  c.send(req_details(c, 9, "IBM"));
  bool ended = false;
  while (auto m = c.next_message(1s)) {
    if (const auto* e = as<ContractDataEnd>(m)) ended = e->req_id == 9;
    if (ended) break;
  }
  EXPECT_TRUE(ended);
}

TEST(SimGw, StopClosesConnectionsAndTheServerCanStartAgain) {
  Server server(fast());
  TestClient c(server.port());
  ASSERT_TRUE(c.connect_api(1));
  c.send(req_depth(c, 10));
  // Makes sure that the server is stopped in the middle of a stream and not while idle.
  ASSERT_TRUE(server.wait_for([](const Stats& s) { return s.depth_messages_sent > 0; }));
  server.stop();
  EXPECT_EQ(server.port(), 0);
  EXPECT_TRUE(c.wait_closed());
  // The same object is started again, and its port is asked for anew because it was 0 while
  // stopped. Client id 1 is accepted again, so the stop gave it up.
  server.start(fast());
  TestClient again(server.port());
  EXPECT_TRUE(again.connect_api(1));
}

}  // namespace
}  // namespace ostrel::simgw
