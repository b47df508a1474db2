/*
 * Starts the simulated gateway with selected switches, connects a client over loopback and judges
 * each switch by the frames that arrive and by the server's counters. Depth rows are applied to a
 * ListBook, which accepts or refuses each one and can be checked for soundness, while notices and
 * trade prints are read as split text fields. Requests go out only after connect_api has
 * succeeded. Where a counter must match exactly, the test first reads up to a known end point,
 * because frames may still be on their way.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <set>
#include <thread>

#include "ibkr/wire/decoders.hpp"
#include "list_book.hpp"
#include "requests.hpp"
#include "simgw/server.hpp"
#include "simgw_process.hpp"
#include "test_client.hpp"

// The switches that give the simulated gateway a real gateway's edges, each checked against the
// server over loopback.
namespace ostrel::simgw {
namespace {

using namespace std::chrono_literals;
using ibkr::wire::ContractData;
using ibkr::wire::ContractDataEnd;
using ibkr::wire::ErrorMessage;
using testing::as;
using testing::depth_fields;
using testing::fast;
using testing::kDepthReq;
using testing::kTradeReq;
using testing::ListBook;
using testing::req_depth;
using testing::req_details;
using testing::req_trades;
using testing::split_fields;
using testing::TestClient;
using testing::WireRow;

// The price of the row that closes a burst; the burst tests read until an applied row carries it.
constexpr double kMarker = kBurstMarkerPrice;

// Goes by the message type in the first field: 12 and 13 are depth rows, 99 is a trade print.
bool is_market_data(const std::vector<std::string>& f) {
  return !f.empty() && (f[0] == "12" || f[0] == "13" || f[0] == "99");
}

// The error code of an error frame for `id`; 0 for anything else.
int error_code(const std::vector<std::string>& f, int id) {
  // The size check covers f[4] too, so a caller that gets a non-zero code may read the message
  // text there. The tests pass -1 as the id for notices that belong to no request.
  return f.size() >= 5 && f[0] == "4" && f[2] == std::to_string(id) ? std::stoi(f[3]) : 0;
}

struct QuirkCase {
  const char* name;
  bool no_trim;
  bool zero_sizes;
  bool sparse = false;
};

// A careful client (numRows cut-off, size-0 rows kept, rows past the end kept) holds a sound
// book through a burst, and each 317 rebuild, which is the server's own model as inserts (as
// updates under --sparse), equals what the client holds.
TEST(SimGwSwitches, BookQuirksKeepTheModelEqualToACarefulClient) {
  for (const auto& t : {QuirkCase{"--no-trim", true, false}, QuirkCase{"--zero-sizes", false, true},
                        QuirkCase{"both", true, true}, QuirkCase{"--sparse", false, false, true},
                        QuirkCase{"all three", true, true, true}}) {
    SCOPED_TRACE(t.name);
    Options o;
    // With both steady rates at zero, the burst is the traffic under test. 6000 with a reset every
    // 1500 leaves room for the three rebuilds demanded below.
    o.rate = 0;
    o.trade_rate = 0;
    o.burst = 6000;
    o.reset_every = 1500;
    o.no_trim = t.no_trim;
    o.zero_sizes = t.zero_sizes;
    o.sparse = t.sparse;
    Server server(o);
    TestClient c(server.port());
    ASSERT_TRUE(c.connect_api(1));
    c.send(req_depth(c, 10));
    ListBook book(10);
    std::optional<ListBook> before;
    std::size_t rebuild_left = 0;
    int rebuilds = 0;
    int zero_rows = 0;
    for (;;) {
      const auto payload = c.next_payload();
      ASSERT_TRUE(payload.has_value());
      const auto f = split_fields(*payload);
      if (error_code(f, kDepthReq) == 317) {
        // A new reset may not arrive while a rebuild is still short of rows, or the comparison
        // with the earlier book would be skipped unnoticed.
        ASSERT_EQ(rebuild_left, 0u);
        before = book;
        // The rebuild must bring as many rows as the client held: with 10 bids and 10 asks, the
        // next 20 depth rows are the rebuild. The count has to be taken before the book is
        // cleared.
        rebuild_left = book.bids.size() + book.asks.size();
        book.clear();
        continue;
      }
      const auto row = depth_fields(*payload);
      if (!row) continue;
      ASSERT_TRUE(book.apply(*row)) << "a row the client has to refuse";
      ASSERT_TRUE(book.sound());
      // Operation 2 is a delete, so a size of 0 means something only on the other operations.
      if (row->operation != "2" && row->size == "0") ++zero_rows;
      // The first test keeps the unsigned counter from wrapping below zero outside a rebuild. The
      // books are compared once, on the row that brings the counter to zero.
      if (rebuild_left > 0 && --rebuild_left == 0) {
        EXPECT_EQ(book.bids, before->bids);
        EXPECT_EQ(book.asks, before->asks);
        ++rebuilds;
      }
      if (std::stod(row->price) == kMarker) break;
    }
    EXPECT_GE(rebuilds, 3);
    // These counters prove that the quirk really occurred; without them a switch that did nothing
    // would pass as a sound book.
    if (t.no_trim) {
      EXPECT_GT(book.inserts_into_full, 0);
    }
    if (t.zero_sizes) {
      EXPECT_GT(zero_rows, 0);
      EXPECT_GT(book.placeholders_filled, 0);
    }
    if (t.sparse) {
      EXPECT_GT(book.past_end, 2 * rebuilds);  // besides the first row of each rebuilt side
    } else {
      EXPECT_EQ(book.past_end, 0);
    }
  }
}

// Junk rows leave the market's stream as it was: with them dropped, a server with --non-finite
// sends exactly what the same seed sends without, and the junk count matches the stats.
TEST(SimGwSwitches, NonFiniteJunkIsExtraAndCounted) {
  // The two servers differ only in non_finite. The shared seed is what makes their streams
  // comparable row by row.
  const auto burst = [](bool junk) {
    Options o;
    o.rate = 0;
    o.trade_rate = 0;
    o.burst = 4000;
    o.seed = 77;
    o.non_finite = junk;
    return o;
  };
  // The rows a careful client applies, in order, and the ones it refuses.
  struct Read {
    std::vector<std::string> applied;
    std::vector<testing::WireRow> refused;
  };
  const auto read = [](Server& server) {
    Read out;
    TestClient c(server.port());
    EXPECT_TRUE(c.connect_api(1));
    c.send(req_depth(c, 10));
    ListBook book(10);
    for (;;) {
      const auto payload = c.next_payload();
      if (!payload) {
        // A fatal assertion cannot be used in a lambda that returns a value, so the failure is
        // recorded and the partial result goes back to the caller.
        ADD_FAILURE() << "stream ended early";
        break;
      }
      const auto row = depth_fields(*payload);
      if (!row) continue;
      // A refused row is set aside before the marker test, so its price is not parsed there and it
      // cannot end the loop.
      if (!book.apply(*row)) {
        out.refused.push_back(*row);
        continue;
      }
      EXPECT_TRUE(book.sound());
      out.applied.push_back(*payload);
      if (std::stod(row->price) == kMarker) break;
    }
    return out;
  };
  Server plain(burst(false));
  Server junk(burst(true));
  const auto expected = read(plain);
  const auto got = read(junk);
  EXPECT_TRUE(expected.refused.empty());
  EXPECT_EQ(got.applied, expected.applied);
  EXPECT_EQ(got.refused.size(), junk.stats().junk_depth_rows_sent);
  EXPECT_GT(got.refused.size(), 100u);
  // Equal counts also show that junk rows are kept out of depth_messages_sent and appear only in
  // their own counter.
  EXPECT_EQ(junk.stats().depth_messages_sent, plain.stats().depth_messages_sent);

  std::set<std::string> bad_prices;
  int bad_codes = 0;
  int bad_positions = 0;
  for (const auto& r : got.refused) {
    // The set holds the price texts, so the size check below asks for at least three different
    // spellings of a non-finite price, not three rows.
    if (!std::isfinite(std::strtod(r.price.c_str(), nullptr))) bad_prices.insert(r.price);
    if (r.operation == "7" || r.side == "5") ++bad_codes;
    // The book was requested with 10 rows, so its positions run from 0 to 9 and all three of these
    // lie outside. One row may count in more than one of the groups.
    if (r.position == "-3" || r.position == "12" || r.position == "57") ++bad_positions;
  }
  EXPECT_GE(bad_prices.size(), 3u);
  EXPECT_GT(bad_codes, 0);
  EXPECT_GT(bad_positions, 0);
}

TEST(SimGwSwitches, NonFinitePrintsAreExtraAndCounted) {
  Options o;
  o.rate = 0;
  o.trade_rate = 5000;
  o.non_finite = true;
  Server server(o);
  TestClient c(server.port());
  ASSERT_TRUE(c.connect_api(1));
  c.send(req_trades(c));
  int prints = 0;
  int junk = 0;
  while (prints < 2000) {
    const auto payload = c.next_payload();
    ASSERT_TRUE(payload.has_value());
    const auto f = split_fields(*payload);
    // Checking for nine fields first makes it valid to read the price at f[4].
    if (f.size() != 9 || f[0] != "99") continue;
    const double price = std::strtod(f[4].c_str(), nullptr);
    // Only finite prints advance the loop, so junk cannot use up the 2000 that are awaited.
    if (std::isfinite(price)) {
      EXPECT_GT(price, 0);
      ++prints;
    } else {
      ++junk;
    }
  }
  c.send(*ibkr::wire::cancel_tick_by_tick(c.version(), kTradeReq));
  // The stream has to be over on the server before the counts are compared, or junk sent after the
  // last read would be in the stats but not in the local count.
  ASSERT_TRUE(server.wait_for([](const Stats& s) { return s.live_trade_streams == 0; }));
  // Drains prints that were already on their way when the cancel was handled; 300 ms of silence is
  // taken as the end.
  while (const auto payload = c.next_payload(300ms)) {
    const auto f = split_fields(*payload);
    if (f.size() == 9 && f[0] == "99" && !std::isfinite(std::strtod(f[4].c_str(), nullptr))) {
      ++junk;
    }
  }
  EXPECT_GT(junk, 20);
  EXPECT_EQ(static_cast<std::uint64_t>(junk), server.stats().junk_prints_sent);
}

// What arrives after subscribing to depth and trades, as frames, until `stop` says so or the
// connection goes quiet for `quiet`.
template <typename Stop>
void read_frames(TestClient& c, Stop stop, std::chrono::milliseconds quiet = 5s) {
  // The limit applies to the wait for each frame, not to the whole read. Going quiet is not
  // reported as a failure, so callers must check afterwards that they saw what they wanted. The
  // frame that satisfies `stop` has been consumed.
  while (const auto payload = c.next_payload(quiet)) {
    if (stop(split_fields(*payload))) return;
  }
}

TEST(SimGwSwitches, LinkLostHoldsMarketDataUntilRestoredDataMaintained) {
  Options o = fast();
  o.notices = {{1100, 0.6}, {1102, 1.0}};
  Server server(o);
  TestClient c(server.port());
  ASSERT_TRUE(c.connect_api(1));
  c.send(req_depth(c, 10));
  c.send(req_trades(c));
  int before = 0;
  int during = 0;
  int after = 0;
  int phase = 0;
  // Each frame is counted under the phase current when it arrives: 0 before the 1100 notice, 1
  // until 1102, 2 from then on. Arrival order on the one connection makes this exact, with no
  // clock involved.
  read_frames(c, [&](const std::vector<std::string>& f) {
    const int code = error_code(f, -1);
    if (code == 1100) phase = 1;
    if (code == 1102) phase = 2;
    if (is_market_data(f)) ++(phase == 0 ? before : phase == 1 ? during : after);
    return after >= 100;
  });
  EXPECT_GT(before, 0);
  EXPECT_EQ(during, 0) << "market data while the link is down";
  EXPECT_GE(after, 100);
  EXPECT_EQ(server.stats().notices_sent, 2u);
  // The depth stream is still live although the client never asked again, which is what separates
  // 1102 from the 1101 case in the next test.
  EXPECT_EQ(server.stats().live_depth_streams, 1u);
}

TEST(SimGwSwitches, RestoredDataLostDropsSubscriptionsUntilTheClientAsksAgain) {
  Options o = fast();
  o.notices = {{1100, 0.3}, {1101, 0.6}};
  Server server(o);
  TestClient c(server.port());
  ASSERT_TRUE(c.connect_api(1));
  c.send(req_depth(c, 10));
  c.send(req_trades(c));
  bool lost = false;
  // The lambda assigns and returns `lost` in one expression, so reading stops at the 1101 notice
  // and the flag also tells whether it ever came.
  read_frames(c,
              [&](const std::vector<std::string>& f) { return lost = error_code(f, -1) == 1101; });
  ASSERT_TRUE(lost);
  int stale = 0;
  // The increment yields a non-zero value, so the first stale frame ends the read. With none, 300
  // ms of quiet ends it and `stale` stays 0.
  read_frames(
      c, [&](const std::vector<std::string>& f) { return is_market_data(f) && ++stale; }, 300ms);
  EXPECT_EQ(stale, 0) << "data for a subscription the gateway has forgotten";
  const auto s = server.stats();
  // One depth and one trade subscription make the two.
  EXPECT_EQ(s.subscriptions_lost, 2u);
  EXPECT_EQ(s.live_depth_streams, 0u);
  EXPECT_EQ(s.live_trade_streams, 0u);

  // The same ids are free again.
  c.send(req_depth(c, 10));
  c.send(req_trades(c));
  int rows = 0;
  int prints = 0;
  // Both streams have to resume: plenty of rows with fewer than five prints does not end the read,
  // nor the reverse.
  read_frames(c, [&](const std::vector<std::string>& f) {
    if (!f.empty() && f[0] == "13") ++rows;
    if (!f.empty() && f[0] == "99") ++prints;
    return rows >= 50 && prints >= 5;
  });
  EXPECT_GE(rows, 50);
  EXPECT_GE(prints, 5);
}

TEST(SimGwSwitches, FarmNoticeLeavesDataFlowingAndPortResetCloses) {
  Options o = fast();
  o.notices = {{2103, 0.1}, {1300, 0.5}};
  Server server(o);
  TestClient c(server.port());
  ASSERT_TRUE(c.connect_api(1));
  c.send(req_depth(c, 10));
  int after_farm = 0;
  bool farm = false;
  std::string reset;
  // Counting starts with the 2103 notice, so data seen earlier cannot hide a stream that the
  // notice stopped. The read ends once the 1300 text has arrived.
  read_frames(c, [&](const std::vector<std::string>& f) {
    if (error_code(f, -1) == 2103) {
      farm = true;
      EXPECT_EQ(f[4], "Market data farm connection is broken:usfarm");
    }
    if (farm && is_market_data(f)) ++after_farm;
    if (error_code(f, -1) == 1300) reset = f[4];
    return !reset.empty();
  });
  EXPECT_TRUE(farm);
  EXPECT_GT(after_farm, 0);
  // The port named as new is the one the server already listens on.
  EXPECT_EQ(reset,
            "TWS socket port has been reset and this connection is being dropped. Please "
            "reconnect on the new port - " +
                std::to_string(server.port()));
  EXPECT_TRUE(c.wait_closed());
}

// The depth notice 2152 with a --coverage text, alone before the rows, before or after a refusal.
TEST(SimGwSwitches, DepthNoticeCoverageAndItsPlaceAroundARefusal) {
  constexpr const char* kText =
      "Exchanges - Depth: IEX; ARCA; BATS; Top: AMEX; CHX; Need additional market data "
      "permissions - Depth: NSDQ; ";
  struct Case {
    const char* name;
    int depth_error;
    RefusalNotice notice;
    std::vector<int> codes;  // for the depth request, in order, until the rows start
  };
  const Case cases[] = {
      {"streaming", 0, RefusalNotice::None, {2152}},
      {"refusal alone", 354, RefusalNotice::None, {354}},
      {"notice first", 354, RefusalNotice::First, {2152, 354}},
      {"notice after", 10092, RefusalNotice::After, {10092, 2152}},
  };
  for (const auto& t : cases) {
    SCOPED_TRACE(t.name);
    Options o = fast();
    // Bars separate the three groups and semicolons the names within them: "IEX;ARCA;BATS" becomes
    // the Depth list of kText, "AMEX;CHX" the Top list and "NSDQ" the list that needs permissions.
    o.coverage = "IEX;ARCA;BATS|AMEX;CHX|NSDQ";
    o.depth_error = t.depth_error;
    o.depth_refusal_notice = t.notice;
    Server server(o);
    TestClient c(server.port());
    ASSERT_TRUE(c.connect_api(1));
    c.send(req_depth(c, 10));
    std::vector<int> codes;
    // A streaming case ends at its first depth row. A refused request gets no rows, so those cases
    // end after 300 ms of quiet, which also leaves time for a notice that follows the refusal.
    read_frames(
        c,
        [&](const std::vector<std::string>& f) {
          if (const int code = error_code(f, kDepthReq)) {
            codes.push_back(code);
            if (code == 2152) {
              EXPECT_EQ(f[4], kText);
            }
          }
          return !f.empty() && f[0] == "13";
        },
        300ms);
    // Comparing whole vectors checks the order and also rules out a repeated or extra code.
    EXPECT_EQ(codes, t.codes);
  }
}

// --take-best-ask on a quiet book: each period deletes exactly the rows of the best ask level,
// from the top, so the next level becomes the best; the bids and the other asks stay.
TEST(SimGwSwitches, TakeBestAskDeletesTheBestAskLevelEachPeriod) {
  Options o;
  o.rate = 0;
  o.trade_rate = 0;
  o.take_best_ask = 0.5;
  Server server(o);
  TestClient c(server.port());
  ASSERT_TRUE(c.connect_api(1));
  c.send(req_depth(c, 20));
  ListBook book(20);
  // Applies rows until the stream has been quiet for a while; returns them.
  const auto apply_burst = [&](std::chrono::milliseconds first_wait) {
    std::vector<WireRow> rows;
    // The first wait is long enough for the next period to begin; after that a gap of 150 ms marks
    // the end of the burst. That gap must stay shorter than the take_best_ask period, or two
    // periods would be read as one.
    for (auto wait = first_wait;; wait = 150ms) {
      const auto payload = c.next_payload(wait);
      if (!payload) return rows;
      const auto row = depth_fields(*payload);
      if (!row) continue;
      EXPECT_TRUE(book.apply(*row));
      rows.push_back(*row);
    }
  };
  // The initial rows have to be taken in first, so that each later burst holds nothing but one
  // period's deletes.
  ASSERT_FALSE(apply_burst(2s).empty());
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    const auto before = book;
    ASSERT_FALSE(before.asks.empty());
    const double best = before.asks.front().price;
    // Several rows can share the best price, and each needs its own delete: three rows at that
    // price mean three deletes are expected.
    const auto level_rows = std::count_if(before.asks.begin(), before.asks.end(),
                                          [&](const ListBook::Row& r) { return r.price == best; });
    const auto taken = apply_burst(2s);
    EXPECT_EQ(static_cast<long>(taken.size()), level_rows);
    // Every delete names position 0 because removing the top row moves the next one up into its
    // place.
    for (const auto& row : taken) {
      // Deletes (2) of the ask side (0) at the top.
      EXPECT_EQ(row.operation + row.side + row.position, "200") << row.price;
    }
    EXPECT_TRUE(book.sound());
    EXPECT_EQ(book.bids, before.bids);
    EXPECT_EQ(book.asks,
              std::vector<ListBook::Row>(before.asks.begin() + level_rows, before.asks.end()));
    ASSERT_FALSE(book.asks.empty());
    EXPECT_GT(book.asks.front().price, best);
  }
}

// A gateway that limits a book's rows refuses a larger request with 322 and streams the rest, on
// the same connection.
TEST(SimGwSwitches, MaxDepthRowsRefusesOnlyLargerRequests) {
  Options o = fast();
  o.max_depth_rows = 40;
  Server server(o);
  TestClient c(server.port());
  ASSERT_TRUE(c.connect_api(1));
  c.send(req_depth(c, 41));
  int refusal = 0;
  read_frames(
      c,
      [&](const std::vector<std::string>& f) {
        refusal = error_code(f, kDepthReq);
        // A 2152 notice may come before the refusal and is passed over; the first other code for
        // this request ends the read.
        return refusal != 0 && refusal != 2152;
      },
      2s);
  EXPECT_EQ(refusal, 322);
  // 41 and 40 sit on either side of the limit, so this pair shows that the limit itself is still
  // allowed.
  c.send(req_depth(c, 40));
  bool rows = false;
  read_frames(
      c,
      [&](const std::vector<std::string>& f) {
        rows = !f.empty() && f[0] == "13";
        return rows;
      },
      2s);
  EXPECT_TRUE(rows);
  // The refused request is counted as well, and the single connection shows that the refusal did
  // not make the client reconnect.
  EXPECT_EQ(server.stats().req_mkt_depth, 2u);
  EXPECT_EQ(server.stats().connections, 1u);
}

TEST(SimGwSwitches, ContractFloodSendsRecordsWithoutEndUntilTheClientLeaves) {
  Options o;
  o.contract_flood = true;
  Server server(o);
  {
    TestClient c(server.port());
    ASSERT_TRUE(c.connect_api(1));
    c.send(req_details(c, 4001, "MULTI"));
    std::set<int> con_ids;
    // Each record must bring a new contract id, so 5000 ids mean 5000 records, and an end message
    // among them fails the test at once.
    while (con_ids.size() < 5000) {
      const auto m = c.next_message();
      ASSERT_TRUE(m.has_value());
      ASSERT_EQ(as<ContractDataEnd>(m), nullptr);
      if (const auto* r = as<ContractData>(m)) {
        ASSERT_EQ(r->req_id, 4001);
        ASSERT_TRUE(con_ids.insert(r->con_id).second) << "contract id repeated";
      }
    }
    // The scripted symbols keep their answers.
    c.send(req_details(c, 4002, "NOSUCH"));
    bool refused = false;
    // The flood for request 4001 may still be running, so its records are skipped until error 200
    // arrives for this id.
    while (!refused) {
      const auto m = c.next_message();
      ASSERT_TRUE(m.has_value());
      if (const auto* e = as<ErrorMessage>(m)) refused = e->id == 4002 && e->code == 200;
    }
  }
  // Leaving the block has destroyed the client. The counter is read only after the server has
  // noticed, because until then it could still grow.
  ASSERT_TRUE(server.wait_for([](const Stats& s) { return s.live_connections == 0; }));
  const auto sent = server.stats().contract_records_sent;
  EXPECT_GE(sent, 5000u);
  // The server's one thread answers another client after the first has gone: a flood still
  // running on the closed connection would have added records in between.
  TestClient next(server.port());
  ASSERT_TRUE(next.connect_api(2));
  next.send(req_details(next, 4003, "NOSUCH"));
  bool refused = false;
  while (!refused) {
    const auto m = next.next_message();
    ASSERT_TRUE(m.has_value());
    if (const auto* e = as<ErrorMessage>(m)) refused = e->id == 4003 && e->code == 200;
  }
  EXPECT_EQ(server.stats().contract_records_sent, sent) << "flooding a closed connection";
}

// The first contract-details record for AAPL, decoded and as it came.
std::pair<ContractData, std::string> details(TestClient& c) {
  c.send(req_details(c, 4001, "AAPL"));
  for (;;) {
    auto payload = c.next_payload(10s);
    // When the stream ends or stays quiet for 10 seconds, the result is an empty record and an
    // empty text, which the callers' checks on the contents then reject.
    if (!payload) return {};
    const auto m = ibkr::wire::decode(*payload, c.version());
    if (!m) continue;
    // The undecoded payload is returned too, because decoding turns escapes back into characters
    // and so hides how they were sent.
    if (const auto* r = std::get_if<ContractData>(&*m)) return {*r, std::move(*payload)};
  }
}

TEST(SimGwSwitches, ControlTextsGoOutRawWithTheVersionsEscapes) {
  // One version on each side of 153, where text outside ASCII starts to be escaped.
  for (const int version : {193, 146}) {
    SCOPED_TRACE(version);
    Options o;
    o.server_version = version;
    o.texts = CompanyTexts::Control;
    Server server(o);
    TestClient c(server.port());
    ASSERT_TRUE(c.connect_api(1));
    std::string notice;
    read_frames(c, [&](const std::vector<std::string>& f) {
      if (error_code(f, -1) == 2119) notice = f[4];
      return !notice.empty();
    });
    EXPECT_NE(notice.find('\n'), std::string::npos);
    EXPECT_NE(notice.find("\x1b[31m"), std::string::npos);

    const auto [record, raw] = details(c);
    const auto fields = split_fields(raw);
    // The field is found by its content rather than by index, since the position of fields can
    // depend on the server version.
    const auto it = std::ranges::find_if(
        fields, [](const std::string& f) { return f.find("DESREVER") != std::string::npos; });
    ASSERT_NE(it, fields.end());
    const std::string_view long_name = *it;
    EXPECT_NE(long_name.find('\n'), std::string::npos);
    EXPECT_NE(long_name.find("\x1b[31m"), std::string::npos);
    // This looks for the six characters of a written-out escape, which the text carries in
    // addition to a real newline.
    EXPECT_NE(long_name.find("\\u000a"), std::string::npos);
    if (version >= 153) {
      // Outside ASCII only as an escape; the client turns both escapes back into characters.
      EXPECT_NE(long_name.find("\\u202e"), std::string::npos);
      EXPECT_EQ(long_name.find("\xe2\x80\xae"), std::string::npos);
      EXPECT_NE(record.long_name.find("\xe2\x80\xae"), std::string::npos);
      EXPECT_EQ(std::count(record.long_name.begin(), record.long_name.end(), '\n'), 2);
    } else {
      EXPECT_NE(long_name.find("\xe2\x80\xae"), std::string::npos);
    }
    EXPECT_NE(record.industry.find('\x1b'), std::string::npos);
    EXPECT_NE(record.category.find('\x08'), std::string::npos);
  }
}

TEST(SimGwSwitches, LongTextsSendAnEightMebibyteName) {
  Options o;
  o.texts = CompanyTexts::Long;
  Server server(o);
  TestClient c(server.port());
  ASSERT_TRUE(c.connect_api(1));
  const auto record = details(c).first;
  // 8 << 20 is 8388608 bytes. The symbol check shows that another field of the same record still
  // decodes beside a name of that size.
  EXPECT_EQ(record.long_name.size(), std::size_t{8} << 20);
  EXPECT_EQ(record.symbol, "AAPL");
}

// Malformed frames at a rate, on top of the normal traffic: each one is whole (the stream stays
// framed), none decodes, and the rows around them do.
TEST(SimGwSwitches, GarbageRateMixesMalformedFramesIntoTheTraffic) {
  Options o = fast();
  o.garbage_rate = 500;
  Server server(o);
  TestClient c(server.port());
  ASSERT_TRUE(c.connect_api(1));
  c.send(req_depth(c, 10));
  int garbage = 0;
  int rows = 0;
  std::set<std::string> ids;
  while (garbage < 100 || rows < 200) {
    const auto payload = c.next_payload();
    ASSERT_TRUE(payload.has_value()) << "framing lost after " << garbage << " malformed frames";
    const auto m = ibkr::wire::decode(*payload, c.version());
    // Whatever fails to decode counts as garbage, so the later check on the type ids also catches
    // an ordinary message of another type that the decoder could not read.
    if (!m) {
      ++garbage;
      ids.insert(split_fields(*payload).at(0));
    } else if (std::holds_alternative<ibkr::wire::MktDepthL2>(*m)) {
      ++rows;
    }
  }
  EXPECT_EQ(ids, (std::set<std::string>{"4", "13", "99"}));
  // The server may have sent more malformed frames than the client had read when the loop ended,
  // so only a lower bound holds.
  EXPECT_GE(server.stats().garbage_frames_sent, static_cast<std::uint64_t>(garbage));
}

// A server stopped (or killed) with clients still connected leaves its port to the next one at
// once: a test restarts the gateway on the port its client knows.
TEST(SimGwSwitches, RestartOnTheSamePortRightAway) {
  std::uint16_t port = 0;
  {
    Server first(fast());
    port = first.port();
    TestClient c(first.port());
    ASSERT_TRUE(c.connect_api(1));
    c.send(req_depth(c, 10));
    ASSERT_TRUE(first.wait_for([](const Stats& s) { return s.depth_messages_sent > 0; }));
    // The client `c` is still in scope here, so the server stops with a connection open, and the
    // second one binds the port before that client is destroyed.
    first.stop();
    Options o = fast();
    o.port = port;
    Server second(o);
    EXPECT_EQ(second.port(), port);
    TestClient again(port);
    EXPECT_TRUE(again.connect_api(1));
  }

  // Port 0 lets the system choose a free port; the second process is then given that number
  // explicitly.
  testing::SimGwProcess first({"--port", "0", "--rate", "2000"});
  port = first.port();
  ASSERT_NE(port, 0);
  TestClient c(port);
  ASSERT_TRUE(c.connect_api(1));
  c.send(req_depth(c, 10));
  ASSERT_TRUE(c.next_message().has_value());
  // SIGKILL cannot be handled, so the first process gets no chance to close its sockets in an
  // orderly way. The second is started before wait() is called on the first.
  first.signal(SIGKILL);
  testing::SimGwProcess second({"--port", std::to_string(port)});
  EXPECT_EQ(first.wait(), -SIGKILL);
  EXPECT_EQ(second.port(), port);
  TestClient again(port);
  EXPECT_TRUE(again.connect_api(1));
  second.signal(SIGTERM);
  // wait() gives the negative signal number for a process killed by a signal, so 0 here means that
  // SIGTERM led to a normal exit.
  EXPECT_EQ(second.wait(), 0);
}

}  // namespace
}  // namespace ostrel::simgw
