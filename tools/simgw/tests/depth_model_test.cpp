/*
 * Runs DepthModel for thousands of steps and replays its rows into a separate book, so that the
 * model's own state can be compared with what a client rebuilds from the messages. Plain streams
 * go through book::DepthBook; streams with quirks go through testing::ListBook, whose counters
 * show whether a quirk took place. Further tests cover the opening fill, price movement, seeding,
 * snapshots and the mark. The model holds prices and sizes as integers in hundredths, so
 * comparisons divide by 100. Each call to next() changes the model and returns the matching row,
 * so the client must apply that row before the two are compared.
 */
#include "simgw/depth_model.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>

#include "book/depth_book.hpp"
#include "list_book.hpp"

namespace ostrel::simgw {
namespace {

using book::DepthOperation;
using book::DepthSide;

// What a client does with a row: the price as a double, the size in whole shares.
book::DepthUpdate as_update(const DepthRow& row) {
  // The size division drops the fraction, so 250 becomes 2 shares, while a price of 18725 becomes
  // 187.25. expect_same must convert in the same way or fractional streams would differ.
  return {std::string(row.market_maker),
          static_cast<double>(row.price) / 100.0,
          row.size / 100,
          row.position,
          row.side,
          row.operation};
}

void expect_same(const book::BookSide& client, const std::vector<DepthModel::Row>& model,
                 const char* side) {
  // A failed ASSERT leaves only this helper, not the test that called it, so a caller that loops
  // has to look for failures itself.
  ASSERT_EQ(client.size(), model.size()) << side;
  for (std::size_t i = 0; i < model.size(); ++i) {
    const auto* entry = client.find(static_cast<std::int32_t>(i));
    ASSERT_NE(entry, nullptr) << side << " row " << i;
    EXPECT_EQ(entry->market_maker, DepthModel::venues()[model[i].venue]) << side << " row " << i;
    // Exact comparison of doubles works because both sides come from the same integer divided by
    // the same 100.0.
    EXPECT_EQ(entry->price, static_cast<double>(model[i].price) / 100.0) << side << " row " << i;
    EXPECT_EQ(entry->size, model[i].size / 100) << side << " row " << i;
  }
}

// The rules every state of the model keeps, whatever the operation that led to it.
void check_invariants(const DepthModel& m, bool fractional) {
  const auto n = static_cast<std::size_t>(m.num_rows());
  for (const DepthSide side : {DepthSide::Bid, DepthSide::Ask}) {
    const auto& rows = side == DepthSide::Bid ? m.bids() : m.asks();
    ASSERT_LE(rows.size(), n);
    // Several venues may share a price and one venue may stand at several prices; only the same
    // pair twice on one side is an error.
    std::set<std::pair<std::int64_t, int>> seen;
    for (std::size_t i = 0; i < rows.size(); ++i) {
      if (i > 0) {
        if (side == DepthSide::Bid) {
          ASSERT_LE(rows[i].price, rows[i - 1].price) << "bids out of order at " << i;
        } else {
          ASSERT_GE(rows[i].price, rows[i - 1].price) << "asks out of order at " << i;
        }
      }
      ASSERT_TRUE(seen.emplace(rows[i].price, rows[i].venue).second) << "venue twice at a price";
      ASSERT_GE(rows[i].size, 100) << "under one share";
      // Sizes are whole shares, or end in a half share when fractional sizes are on: 250 passes
      // only then, and 230 fails either way.
      ASSERT_TRUE(rows[i].size % 100 == 0 || (fractional && rows[i].size % 100 == 50));
    }
  }
  // The spread exists only while both sides have rows. Its lower bound of one cent also rules out
  // a locked or crossed book.
  if (!m.bids().empty() && !m.asks().empty()) {
    const auto spread = m.asks().front().price - m.bids().front().price;
    ASSERT_GE(spread, 1);
    ASSERT_LE(spread, 3);
  }
}

struct Params {
  int rows;
  std::uint64_t seed;
  bool fractional;
};

class DepthModelStream : public ::testing::TestWithParam<Params> {};

// Replays the stream through the client's book and checks both agree after every message, and
// that the model never breaks price order, the row limit or the spread.
TEST_P(DepthModelStream, ReplayMatchesTheModelAtEveryStep) {
  const auto p = GetParam();
  DepthModel model(p.seed, 18725, p.rows, p.fractional);
  book::DepthBook client("IBM");
  for (int step = 0; step < 20000; ++step) {
    // The sizes are taken before next(), which already changes the model. With four rows on a
    // side, an insert may name positions 0 to 4, the last one appending, while an update or delete
    // must name 0 to 3.
    const auto before_bids = model.bids().size();
    const auto before_asks = model.asks().size();
    const DepthRow row = model.next();
    const auto before = row.side == DepthSide::Bid ? before_bids : before_asks;
    ASSERT_GE(row.position, 0);
    if (row.operation == DepthOperation::Insert) {
      ASSERT_LE(static_cast<std::size_t>(row.position), before) << "step " << step;
    } else {
      ASSERT_LT(static_cast<std::size_t>(row.position), before) << "step " << step;
    }
    client.apply(as_update(row));
    SCOPED_TRACE("step " + std::to_string(step));
    check_invariants(model, p.fractional);
    expect_same(client.bids, model.bids(), "bids");
    expect_same(client.asks, model.asks(), "asks");
    // The helpers' fatal failures do not end this loop, so it stops here at the first bad step and
    // does not repeat the mismatch for the rest of the stream.
    if (::testing::Test::HasFatalFailure() || ::testing::Test::HasNonfatalFailure()) return;
  }
}

// One row per side is the tightest case, since the best row is then also the deepest.
INSTANTIATE_TEST_SUITE_P(Rows, DepthModelStream,
                         ::testing::Values(Params{1, 1, false}, Params{2, 2, true},
                                           Params{3, 3, false}, Params{10, 4, true},
                                           Params{10, 5, false}, Params{20, 6, true},
                                           Params{50, 7, false}));

struct QuirkParams {
  int rows;
  std::uint64_t seed;
  DepthQuirks quirks;
};

class DepthModelQuirks : public ::testing::TestWithParam<QuirkParams> {};

// A client that cuts at numRows and keeps size-0 rows holds the model's book at every step, the
// model keeps its price order and spread, and the quirk really shows on the wire.
TEST_P(DepthModelQuirks, CarefulClientHoldsTheModelsBook) {
  const auto p = GetParam();
  DepthModel model(p.seed, 18725, p.rows, false, p.quirks);
  testing::ListBook client(p.rows);
  int zero_rows = 0;
  for (int step = 0; step < 20000; ++step) {
    const DepthRow row = model.next();
    SCOPED_TRACE("step " + std::to_string(step));
    ASSERT_TRUE(client.apply(row)) << "a row the client has to refuse";
    // Only inserts and updates count, because they leave a size-0 row standing in the client's
    // book; a delete takes its row away.
    if (row.operation != DepthOperation::Delete && row.size == 0) ++zero_rows;
    for (const DepthSide side : {DepthSide::Bid, DepthSide::Ask}) {
      const auto& mine = side == DepthSide::Bid ? client.bids : client.asks;
      const auto& theirs = side == DepthSide::Bid ? model.bids() : model.asks();
      ASSERT_EQ(mine.size(), theirs.size());
      for (std::size_t i = 0; i < theirs.size(); ++i) {
        // A gap row has no venue or price to compare. ListBook fills gaps with default rows, so an
        // empty name and zero numbers are expected.
        if (theirs[i].blank) {
          ASSERT_EQ(mine[i], testing::ListBook::Row{}) << "gap row " << i;
          continue;
        }
        ASSERT_EQ(mine[i].market_maker, DepthModel::venues()[theirs[i].venue]) << "row " << i;
        ASSERT_EQ(mine[i].price, static_cast<double>(theirs[i].price) / 100.0) << "row " << i;
        // ListBook keeps sizes as doubles, so nothing is cut off here, unlike in as_update.
        ASSERT_EQ(mine[i].size, static_cast<double>(theirs[i].size) / 100.0) << "row " << i;
      }
    }
    ASSERT_TRUE(client.sound());
    if (!model.bids().empty() && !model.asks().empty()) {
      const auto spread = model.asks().front().price - model.bids().front().price;
      ASSERT_GE(spread, 1);
      ASSERT_LE(spread, 3);
    }
  }
  // Each quirk is checked both ways: with the flag its counter must pass a floor, so a quirk that
  // never fires is caught, and without the flag it must stay at 0.
  if (p.quirks.no_trim) {
    EXPECT_GT(client.inserts_into_full, 100);
  } else {
    EXPECT_EQ(client.inserts_into_full, 0) << "the deepest row leaves first";
  }
  if (p.quirks.zero_sizes) {
    EXPECT_GT(zero_rows, 100);
    // Size-0 rows must also be given a size later by an update, not merely appear and be deleted.
    EXPECT_GT(client.placeholders_filled, 100);
  } else {
    EXPECT_EQ(zero_rows, 0);
  }
  if (p.quirks.sparse) {
    EXPECT_GT(client.past_end, 50);
  } else {
    EXPECT_EQ(client.past_end, 0);
  }
}

// Rows 10 with seed 4 runs both with default quirks and with no_trim, so those two cases differ in
// the flag alone. The last case combines the three quirks.
INSTANTIATE_TEST_SUITE_P(
    Quirks, DepthModelQuirks,
    ::testing::Values(QuirkParams{10, 4, {}}, QuirkParams{1, 1, {.no_trim = true}},
                      QuirkParams{3, 3, {.no_trim = true}}, QuirkParams{10, 4, {.no_trim = true}},
                      QuirkParams{2, 2, {.zero_sizes = true}},
                      QuirkParams{10, 5, {.zero_sizes = true}},
                      QuirkParams{10, 6, {.no_trim = true, .zero_sizes = true}},
                      QuirkParams{50, 7, {.no_trim = true, .zero_sizes = true}},
                      QuirkParams{5, 8, {.sparse = true}}, QuirkParams{10, 9, {.sparse = true}},
                      QuirkParams{20, 10, {.no_trim = true, .zero_sizes = true, .sparse = true}}));

TEST(DepthModel, OpensWithAFullBookOfInserts) {
  DepthModel model(11, 19000, 10, false);
  int inserts = 0;
  while (model.filling()) {
    const auto row = model.next();
    // This leaves the last row out of the count, which therefore covers opening rows only.
    if (!model.filling()) break;  // the call that ends the fill already makes a change
    EXPECT_EQ(row.operation, DepthOperation::Insert);
    ++inserts;
  }
  // Ten rows on each of two sides make 20 inserts. The model has made its first change by now, so
  // the two sizes below also rely on seed 11 giving a change that leaves ten rows on each side.
  EXPECT_EQ(inserts, 20);
  EXPECT_EQ(model.bids().size(), 10u);
  EXPECT_EQ(model.asks().size(), 10u);
}

// A book that only changed sizes would pass the replay test; this one has to live.
TEST(DepthModel, PriceWalksAndLevelsComeAndGo) {
  DepthModel model(21, 18725, 10, false);
  std::set<std::int64_t> best_bids;
  // Indexed by the operation's numeric value: 0 insert, 1 update, 2 delete.
  int counts[3] = {};
  int deep_inserts = 0;
  int shared_levels = 0;
  for (int step = 0; step < 20000; ++step) {
    const auto row = model.next();
    ++counts[static_cast<int>(row.operation)];
    if (row.operation == DepthOperation::Insert && row.position > 0) ++deep_inserts;
    if (model.bids().size() > 1 && model.bids()[0].price == model.bids()[1].price) ++shared_levels;
    if (!model.bids().empty()) best_bids.insert(model.bids().front().price);
  }
  // These are floors that show movement, not expected counts. A change to the model's use of
  // random numbers shifts the real figures, so they need some room.
  EXPECT_GE(best_bids.size(), 5u);
  EXPECT_GT(counts[0], 1000);
  EXPECT_GT(counts[1], 5000);
  EXPECT_GT(counts[2], 1000);
  EXPECT_GT(deep_inserts, 100);
  EXPECT_GT(shared_levels, 1000);  // several venues at one price
}

TEST(DepthModel, SameSeedSameStream) {
  DepthModel a(5, 18725, 10, true);
  DepthModel b(5, 18725, 10, true);
  DepthModel c(6, 18725, 10, true);
  bool differs = false;
  for (int i = 0; i < 2000; ++i) {
    const auto ra = a.next();
    ASSERT_EQ(ra, b.next());
    // Once a difference is found the short circuit stops drawing from c. That is harmless, as one
    // differing row is enough.
    differs = differs || ra != c.next();
  }
  EXPECT_TRUE(differs);
}

TEST(DepthModel, SnapshotRebuildsTheBookAfterAReset) {
  DepthModel model(8, 18725, 10, false);
  // 500 steps go well past the 20 opening inserts, so the snapshot is of a book that has already
  // changed.
  for (int i = 0; i < 500; ++i) model.next();
  book::DepthBook client("IBM");
  client.apply(book::DepthReset{});
  for (const auto& row : model.snapshot()) {
    EXPECT_EQ(row.operation, DepthOperation::Insert);
    client.apply(as_update(row));
  }
  // No next() may come between snapshot() and this comparison, or the model would have moved on
  // from the rows sent.
  expect_same(client.bids, model.bids(), "bids");
  expect_same(client.asks, model.asks(), "asks");
}

// Sparse: the book comes back as updates only, deepest row first, so each side starts past its
// end; a client keeping such rows holds the model's book, gap rows empty.
TEST(DepthModel, SparseSnapshotRebuildsWithUpdatesFromTheDeepestRow) {
  DepthModel model(11, 18725, 10, false, {.sparse = true});
  const auto blanks = [](const std::vector<DepthModel::Row>& rows) {
    return std::count_if(rows.begin(), rows.end(), [](const auto& r) { return r.blank; });
  };
  // Past the opening book, at a moment with gap rows to rebuild.
  for (int i = 0; i < 20000 && (i < 500 || blanks(model.bids()) + blanks(model.asks()) == 0);
       ++i) {
    // Takes at least 500 steps, then goes on until either side holds a gap row. The limit of 20000
    // makes a model without gaps end in the assert below, not in an endless loop.
    model.next();
  }
  ASSERT_GT(blanks(model.bids()) + blanks(model.asks()), 0) << "no gap to rebuild";
  testing::ListBook client(10);
  const auto rebuild = model.snapshot();
  ASSERT_FALSE(rebuild.empty());
  // Bids come first. With ten bids the first row names position 9, and the empty client grows to
  // ten rows with blanks at 0 to 8 for later updates to replace.
  EXPECT_EQ(rebuild.front().position, static_cast<std::int32_t>(model.bids().size()) - 1);
  for (const auto& row : rebuild) {
    EXPECT_EQ(row.operation, DepthOperation::Update);
    ASSERT_TRUE(client.apply(row));
  }
  // After its first row a side has its full length, so the later updates fall inside it and are
  // not counted.
  EXPECT_EQ(client.past_end, 2);  // the first row of each side
  for (const DepthSide side : {DepthSide::Bid, DepthSide::Ask}) {
    const auto& mine = side == DepthSide::Bid ? client.bids : client.asks;
    const auto& theirs = side == DepthSide::Bid ? model.bids() : model.asks();
    ASSERT_EQ(mine.size(), theirs.size());
    for (std::size_t i = 0; i < theirs.size(); ++i) {
      const testing::ListBook::Row want =
          theirs[i].blank ? testing::ListBook::Row{}
                          : testing::ListBook::Row{std::string(DepthModel::venues()[theirs[i].venue]),
                                                   static_cast<double>(theirs[i].price) / 100.0,
                                                   static_cast<double>(theirs[i].size) / 100.0};
      EXPECT_EQ(mine[i], want) << "row " << i;
    }
  }
}

TEST(DepthModel, MarkPricesTheDeepestAskAndKeepsOrder) {
  // With one row the deepest ask is also the best one, so both ends of the side are covered.
  for (const int rows : {1, 10}) {
    DepthModel model(9, 18725, rows, false);
    for (int i = 0; i < 300; ++i) model.next();
    const auto asks = model.asks().size();
    // The price is in hundredths, so this is 999999.00. The mark changes the model's own book as
    // well as returning a row.
    const auto row = model.mark(99999900);
    EXPECT_EQ(row.side, DepthSide::Ask);
    EXPECT_EQ(row.price, 99999900);
    EXPECT_EQ(model.asks().back().price, 99999900);
    // With no ask to reprice, the mark has to arrive as an insert; otherwise it replaces the last
    // row and the count stays the same.
    if (asks == 0) {
      EXPECT_EQ(row.operation, DepthOperation::Insert);
    } else {
      EXPECT_EQ(row.operation, DepthOperation::Update);
      EXPECT_EQ(model.asks().size(), asks);
      for (std::size_t i = 1; i < model.asks().size(); ++i) {
        EXPECT_GE(model.asks()[i].price, model.asks()[i - 1].price);
      }
    }
  }
}

}  // namespace
}  // namespace ostrel::simgw
