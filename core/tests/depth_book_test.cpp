/*
 * Tests a two-sided depth book whose rows are addressed by position, in three ways: hand-written
 * update sequences, single tests for one rule each, and long random streams. The small builders
 * make the updates, and both rows_of overloads turn the book and a plain list model into the same
 * position-and-entry pairs, so the two can be compared directly. The book and the model each carry
 * state from one update to the next, so both must be given the same updates in the same order. The
 * hand-written sequences check the model as well as the book, and the random replay then leans on
 * that model for its expected results.
 */
#include "book/depth_book.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <map>
#include <new>
#include <ostream>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "book/aggregated_level.hpp"

#include "testing/allocation_counter.hpp"

namespace ostrel::book {
namespace {

using Rows = std::vector<std::pair<std::int32_t, BookEntry>>;
using ::testing::Optional;

constexpr double kNan = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr auto kBid = DepthSide::Bid;
constexpr auto kAsk = DepthSide::Ask;

// The positions come from the side's own iteration, so a comparison catches wrong numbering as
// well as wrong contents. The result is a copy and does not follow later updates.
Rows rows_of(const BookSide& side) { return Rows(side.begin(), side.end()); }

// The defaults serve operations that carry only a position, such as deletes, and the codes the
// book must refuse.
DepthUpdate op(DepthOperation operation, DepthSide side, std::int32_t position,
               std::string market_maker = "", double price = 0.0, std::int64_t size = 0) {
  // The braces fill the fields as maker, price, size, position, side, operation, which is not the
  // parameter order. Keep the two apart when adding a field.
  return DepthUpdate{std::move(market_maker), price, size, position, side, operation};
}
DepthUpdate insert(DepthSide side, std::int32_t position, std::string mm, double price,
                   std::int64_t size) {
  return op(DepthOperation::Insert, side, position, std::move(mm), price, size);
}
DepthUpdate update(DepthSide side, std::int32_t position, std::string mm, double price,
                   std::int64_t size) {
  return op(DepthOperation::Update, side, position, std::move(mm), price, size);
}
// Price and size can be passed so that a test can show a delete ignores them.
DepthUpdate erase(DepthSide side, std::int32_t position, double price = 0.0,
                  std::int64_t size = 0) {
  return op(DepthOperation::Delete, side, position, "", price, size);
}

// The gateway's rows kept as two plain lists, written from its rules and not from the book:
// insert and update below the rows asked for (an insert shifts, and the last row falls off a
// full list; past the end either one lengthens the list with empty rows up to its position),
// delete at 0..length-1, anything else refused. Size 0 rows stay in the list but are not shown.
struct ListModel {
  // Unsigned, so callers convert from a limit that is zero or more; a negative one would turn into
  // a huge limit.
  std::size_t max_rows;
  std::vector<BookEntry> bids;
  std::vector<BookEntry> asks;
  // Counts applied updates only, to be compared with the book's update_count.
  std::uint64_t applied = 0;

  // Returns true when the update was applied. Every refusal returns before either list is touched,
  // so false also means nothing changed.
  bool apply(const DepthUpdate& u) {
    if (u.side != kBid && u.side != kAsk) return false;
    std::vector<BookEntry>& list = u.side == kBid ? bids : asks;
    // Tested while the position is still signed: after the cast below, -1 would be the largest
    // std::size_t.
    if (u.position < 0) return false;
    const auto at = static_cast<std::size_t>(u.position);
    const BookEntry row{u.market_maker, u.price, u.size};
    if (u.operation == DepthOperation::Insert || u.operation == DepthOperation::Update) {
      // The limit is checked before the list can grow, which bounds the resize below. Without it,
      // a position of 2147483647 would ask for about two billion rows.
      if (at >= max_rows || !std::isfinite(u.price) || u.size < 0) return false;
      // Also covers at == list.size(), a plain append with no gap. With three rows and a position
      // of 4, the list grows to five, row 3 stays empty and row 4 takes the new entry. No trimming
      // is needed, because at is already below max_rows.
      if (at >= list.size()) {
        list.resize(at + 1);
        list[at] = row;
      } else if (u.operation == DepthOperation::Insert) {
        // The list was within the limit before, so it can exceed it by one row at most and one
        // pop_back is enough. With a limit of 3, inserting X at 1 into A, B, C gives A, X, B, C,
        // and then C is dropped.
        list.insert(list.begin() + u.position, row);
        if (list.size() > max_rows) list.pop_back();
      } else {
        list[at] = row;
      }
    } else if (u.operation == DepthOperation::Delete) {
      // No check against max_rows is needed, as the list is never longer than that. Price and size
      // are deliberately not looked at.
      if (at >= list.size()) return false;
      list.erase(list.begin() + u.position);
    } else {
      return false;
    }
    ++applied;
    return true;
  }

  // Scans the whole list because rows are kept by position, not by price. An empty result means no
  // row is shown, which keeps that case apart from a real price of 0.
  static std::optional<double> best(const std::vector<BookEntry>& list, bool highest) {
    std::optional<double> out;
    for (const BookEntry& row : list) {
      if (row.size == 0) continue;
      if (!out || (highest ? row.price > *out : row.price < *out)) out = row.price;
    }
    return out;
  }

  // Levels by key in an ordered map, the first row of a level (lowest position) giving its price.
  static std::vector<AggregatedLevel> levels(const std::vector<BookEntry>& list,
                                             std::uint64_t depth, bool descending) {
    // The map runs from the lowest key to the highest whatever the row order, so asks come out
    // best first and bids need the reversal at the end.
    std::map<std::int64_t, AggregatedLevel> by_key;
    for (const BookEntry& row : list) {
      if (row.size == 0) continue;
      // fresh is true only for the first row of a key. Rows are visited by rising position, so
      // later rows of the same level add size but leave its price alone.
      auto [it, fresh] = by_key.try_emplace(price_key(row.price));
      if (fresh) it->second.price = row.price;
      it->second.total_size += row.size;
      it->second.exchanges.emplace_back(row.market_maker, row.size);
    }
    std::vector<AggregatedLevel> out;
    for (auto& [key, level] : by_key) {
      // The sort must be stable: makers with equal sizes keep their position order. Sizes A 100, B
      // 200, C 100 become B, A, C.
      std::stable_sort(level.exchanges.begin(), level.exchanges.end(),
                       [](const auto& a, const auto& b) { return a.second > b.second; });
      out.push_back(level);
    }
    // Reversed before the cut, so that bids keep their highest levels; cutting first would keep
    // the lowest ones.
    if (descending) std::reverse(out.begin(), out.end());
    // Only ever shortens the list. A depth of 0 leaves no levels.
    if (out.size() > depth) out.resize(depth);
    return out;
  }
};

// The model stores no positions: a row's index is its position, and this makes it explicit for
// comparison with the book.
Rows rows_of(const std::vector<BookEntry>& list) {
  Rows rows;
  for (std::size_t i = 0; i < list.size(); ++i) {
    rows.emplace_back(static_cast<std::int32_t>(i), list[i]);
  }
  return rows;
}

// Rows 0..2 on the bid side: A 10.0, B 9.9, C 9.8.
std::vector<DepthUpdate> three_bids() {
  return {insert(kBid, 0, "A", 10.0, 100), insert(kBid, 1, "B", 9.9, 200),
          insert(kBid, 2, "C", 9.8, 300)};
}

// One hand-written scenario: the updates are applied in order to a new book with max_rows rows,
// and bids and asks are the full contents expected after the last one, empty rows included.
struct SequenceCase {
  // Becomes the suffix of the GoogleTest name, so it must be unique and use only letters, digits
  // and underscores.
  std::string name;
  std::int32_t max_rows;
  std::vector<DepthUpdate> updates;
  Rows bids;
  Rows asks;
  std::vector<std::size_t> refused;  // indices into updates
};

// GoogleTest finds this overload by argument-dependent lookup and prints the short name for a
// parameter instead of its contents.
void PrintTo(const SequenceCase& c, std::ostream* os) { *os << c.name; }

std::vector<SequenceCase> sequence_cases() {
  // Joins the two lists in order. With three_bids() as the head, the first update of the tail has
  // index 3, which is how the refused lists below are counted.
  auto with = [](std::vector<DepthUpdate> head, std::vector<DepthUpdate> tail) {
    head.insert(head.end(), tail.begin(), tail.end());
    return head;
  };
  // These must stay equal to the rows made by three_bids(), since the expected contents are
  // compared by value.
  const BookEntry a{"A", 10.0, 100}, b{"B", 9.9, 200}, c{"C", 9.8, 300};
  const BookEntry x{"X", 9.95, 50};
  // Expected rows show padding as {}. In PlaceholdersFallOffAtTheRowLimit, the update at 3 makes
  // three empty rows and then C; the insert of A at 0 makes five rows, one over the limit of 4, so
  // C falls off and three empty rows remain below A.
  return {
      {"InsertIntoMiddleShiftsRowsDown",
       10,
       with(three_bids(), {insert(kBid, 1, "X", 9.95, 50)}),
       {{0, a}, {1, x}, {2, b}, {3, c}},
       {},
       {}},
      {"InsertAtTopKeepsEveryEarlierRow",
       10,
       with(three_bids(), {insert(kBid, 0, "X", 9.95, 50)}),
       {{0, x}, {1, a}, {2, b}, {3, c}},
       {},
       {}},
      {"InsertRightAfterLastRowAppends",
       10,
       with(three_bids(), {insert(kBid, 3, "X", 9.95, 50)}),
       {{0, a}, {1, b}, {2, c}, {3, x}},
       {},
       {}},
      {"InsertPastTheEndPadsTheGap",
       10,
       with(three_bids(), {insert(kBid, 4, "X", 9.95, 50), insert(kAsk, 3, "Y", 10.2, 60)}),
       {{0, a}, {1, b}, {2, c}, {3, {}}, {4, x}},
       {{0, {}}, {1, {}}, {2, {}}, {3, {"Y", 10.2, 60}}},
       {}},
      // An update two past the end, an insert at the top shifting it and its placeholders, an
      // update at its new position, then a delete in the gap closing it up by one.
      {"RowsPastTheEndShiftLikeAnyRow",
       10,
       {update(kBid, 2, "A", 10.0, 100), insert(kBid, 0, "X", 9.95, 50),
        update(kBid, 3, "B", 9.9, 200), erase(kBid, 1)},
       {{0, x}, {1, {}}, {2, b}},
       {},
       {}},
      {"PlaceholdersFallOffAtTheRowLimit",
       4,
       {update(kBid, 3, "C", 9.8, 300), insert(kBid, 0, "A", 10.0, 100)},
       {{0, a}, {1, {}}, {2, {}}, {3, {}}},
       {},
       {}},
      {"InsertIntoAFullSideDropsItsLastRow",
       3,
       with(three_bids(), {insert(kBid, 1, "X", 9.95, 50)}),
       {{0, a}, {1, x}, {2, b}},
       {},
       {}},
      {"InsertAtTheRowLimitIsRefused",
       3,
       with(three_bids(), {insert(kBid, 3, "X", 9.95, 50)}),
       {{0, a}, {1, b}, {2, c}},
       {},
       {3}},
      {"NoRowsAskedForTakesNoInsert", 0, three_bids(), {}, {}, {0, 1, 2}},
      {"DeleteFromMiddleShiftsRowsUp",
       10,
       with(three_bids(), {erase(kBid, 1)}),
       {{0, a}, {1, c}},
       {},
       {}},
      {"DeleteUsesNeitherPriceNorSize",
       10,
       with(three_bids(), {erase(kBid, 0, kNan, 999)}),
       {{0, b}, {1, c}},
       {},
       {}},
      {"DeleteBeyondLastRowIsRefused",
       10,
       with(three_bids(), {erase(kBid, 3), erase(kAsk, 0)}),
       {{0, a}, {1, b}, {2, c}},
       {},
       {3, 4}},
      {"UpdateReplacesWithoutMoving",
       10,
       with(three_bids(), {update(kBid, 1, "X", 9.95, 50)}),
       {{0, a}, {1, x}, {2, c}},
       {},
       {}},
      {"UpdateOfAMissingRowCreatesIt",
       10,
       with(three_bids(), {update(kBid, 3, "X", 9.95, 50), update(kAsk, 0, "X", 9.95, 50)}),
       {{0, a}, {1, b}, {2, c}, {3, x}},
       {{0, x}},
       {}},
      {"RowsAtOrPastTheRowLimitAreRefused",
       3,
       {update(kBid, 3, "X", 9.95, 50), insert(kAsk, 7, "X", 9.95, 50),
        update(kAsk, 2, "X", 9.95, 50)},
       {},
       {{0, {}}, {1, {}}, {2, x}},
       {0, 1}},
      {"ZeroSizeRowsStayAsPlaceholders",
       10,
       with(three_bids(), {insert(kBid, 0, "X", 10.1, 0), update(kBid, 2, "Y", 9.9, 0),
                           update(kBid, 3, "C", 9.8, 301)}),
       {{0, {"X", 10.1, 0}}, {1, a}, {2, {"Y", 9.9, 0}}, {3, {"C", 9.8, 301}}},
       {},
       {}},
      {"NegativePositionsAreRefused",
       10,
       with(three_bids(), {insert(kBid, -1, "X", 9.95, 50), update(kBid, -1, "X", 9.95, 50),
                           erase(kBid, -1), erase(kBid, std::numeric_limits<std::int32_t>::min())}),
       {{0, a}, {1, b}, {2, c}},
       {},
       {3, 4, 5, 6}},
      {"HugePositionsAreRefused",
       std::numeric_limits<std::int32_t>::max(),
       with(three_bids(), {insert(kBid, std::numeric_limits<std::int32_t>::max(), "X", 1, 1),
                           erase(kBid, std::numeric_limits<std::int32_t>::max())}),
       {{0, a}, {1, b}, {2, c}},
       {},
       {3, 4}},
      {"PricesThatAreNotNumbersAreRefused",
       10,
       with(three_bids(), {insert(kBid, 0, "X", kNan, 50), update(kBid, 0, "X", kInf, 50),
                           insert(kAsk, 0, "X", -kInf, 50)}),
       {{0, a}, {1, b}, {2, c}},
       {},
       {3, 4, 5}},
      {"UnknownCodesAreRefused",
       10,
       with(three_bids(), {op(static_cast<DepthOperation>(3), kBid, 0, "X", 9.95, 50),
                           op(DepthOperation::Insert, static_cast<DepthSide>(2), 0, "X", 9.95, 50),
                           op(DepthOperation::Delete, static_cast<DepthSide>(255), 0)}),
       {{0, a}, {1, b}, {2, c}},
       {},
       {3, 4, 5}},
      // No quote has a size below zero: shown, it would count against its side.
      {"NegativeSizeIsRefused",
       10,
       {insert(kBid, 0, "A", 10.0, 100), insert(kBid, 0, "B", 10.1, -5),
        update(kBid, 0, "A", 10.0, -1)},
       {{0, {"A", 10.0, 100}}},
       {},
       {1, 2}},
      {"SidesWithSamePositionsAreIndependent",
       10,
       {insert(kBid, 0, "A", 10.0, 100), insert(kAsk, 0, "B", 10.1, 200),
        insert(kAsk, 0, "C", 10.05, 300), erase(kBid, 0), insert(kBid, 0, "D", 9.9, 400)},
       {{0, {"D", 9.9, 400}}},
       {{0, {"C", 10.05, 300}}, {1, {"B", 10.1, 200}}},
       {}},
  };
}

class DepthBookSequence : public ::testing::TestWithParam<SequenceCase> {};

// Each sequence gives the rows written out by hand; the list model must agree with them too,
// since it is the reference for the random replay below.
TEST_P(DepthBookSequence, YieldsTheGatewaysRowsAndCountsOnlyWhatItApplies) {
  const SequenceCase& c = GetParam();
  DepthBook book("ABAT", c.max_rows);
  // The cast relies on no case using a negative max_rows.
  ListModel model{static_cast<std::size_t>(c.max_rows), {}, {}, 0};
  std::vector<std::size_t> refused;
  for (std::size_t i = 0; i < c.updates.size(); ++i) {
    const auto before = book.update_count;
    // Stamped an hour back, so a stamp that is not renewed shows.
    const auto stale = std::chrono::steady_clock::now() - std::chrono::hours(1);
    book.last_update = stale;
    // apply returns a reason when it refuses and nothing when it applies, the opposite sense of
    // the model's bool; hence the negation in the next check.
    const auto reason = book.apply(c.updates[i]);
    EXPECT_EQ(model.apply(c.updates[i]), !reason.has_value()) << "update " << i;
    if (reason) {
      refused.push_back(i);
      EXPECT_FALSE(reason->empty());
      EXPECT_EQ(book.update_count, before);
      // A refused update must not make the book look fresh, so the old stamp has to survive
      // exactly.
      EXPECT_EQ(book.last_update, stale) << "update " << i;
    } else {
      EXPECT_GT(book.last_update, stale) << "update " << i;
    }
  }
  EXPECT_EQ(refused, c.refused);
  EXPECT_EQ(rows_of(book.bids), c.bids);
  EXPECT_EQ(rows_of(book.asks), c.asks);
  // Compared with the hand-written rows and not only with the book, so a mistake shared by book
  // and model still shows.
  EXPECT_EQ(rows_of(model.bids), c.bids);
  EXPECT_EQ(rows_of(model.asks), c.asks);
  // For NegativePositionsAreRefused this is 7 updates less 4 refused, so 3.
  EXPECT_EQ(book.update_count, c.updates.size() - c.refused.size());
}

INSTANTIATE_TEST_SUITE_P(Cases, DepthBookSequence, ::testing::ValuesIn(sequence_cases()),
                         [](const auto& info) { return info.param.name; });

// After a reset a gateway may send updates for rows it never re-inserts, deepest first.
TEST(DepthBook, ResetThenUpdatesOnlyRebuildsTheBook) {
  DepthBook book("ABAT", 10);
  // Fills the book first, so that any row surviving the reset would show in the checks below.
  for (const auto& u : three_bids()) book.apply(u);
  book.apply(DepthReset{});
  EXPECT_TRUE(book.bids.empty());
  // The update at 2 meets an empty side and creates rows 0 to 2, leaving 0 and 1 empty. The update
  // at 0 then fills an existing row.
  for (const auto& u : {update(kBid, 2, "C", 9.8, 300), update(kBid, 0, "A", 10.0, 100),
                        update(kAsk, 0, "D", 10.1, 400)}) {
    EXPECT_EQ(book.apply(u), std::nullopt);
  }
  // Row 1 is still a placeholder: held, not shown.
  EXPECT_EQ(rows_of(book.bids), (Rows{{0, {"A", 10.0, 100}}, {1, {}}, {2, {"C", 9.8, 300}}}));
  EXPECT_THAT(book.best_bid(), Optional(10.0));
  // Three rows are held, but the empty one adds no level, which leaves 10.0 and 9.8.
  EXPECT_EQ(aggregate(book.bids, 10, true).size(), 2u);
  EXPECT_EQ(book.past_end, 2u);  // the bid update at 2 and the ask update at 0, both of empty sides
  EXPECT_EQ(book.apply(update(kBid, 1, "B", 9.9, 200)), std::nullopt);
  EXPECT_EQ(rows_of(book.bids),
            (Rows{{0, {"A", 10.0, 100}}, {1, {"B", 9.9, 200}}, {2, {"C", 9.8, 300}}}));
  // Row 1 already existed as a placeholder, so filling it does not count as an update past the
  // end.
  EXPECT_EQ(book.past_end, 2u);
}

TEST(DepthBook, RefusalsNameTheRowAndLeaveTheBookAsItWas) {
  DepthBook book("ABAT", 4);
  // ASSERT, because the messages and the count of 3 below depend on all three rows being there.
  for (const DepthUpdate& u : three_bids()) ASSERT_EQ(book.apply(u), std::nullopt);
  const DepthBook before = book;
  // All cases run on the same book, which works only because each is refused and leaves the three
  // rows for the next. Inserts and updates are measured against the limit of 4, deletes against
  // the current length, so a delete at 3 fails while an insert would have to reach 4.
  const std::vector<std::pair<DepthUpdate, std::string>> cases{
      {update(kBid, 12, "X", 1.0, 1),
       "update at position 12 beyond the 4 rows asked for on the bid side"},
      {erase(kAsk, 0), "delete at position 0 beyond the 0 rows of the ask side"},
      {insert(kBid, 4, "X", 1.0, 1),
       "insert at position 4 beyond the 4 rows asked for on the "
       "bid side"},
      {erase(kBid, 3), "delete at position 3 beyond the 3 rows of the bid side"},
      {erase(kBid, -2), "delete at position -2 (negative) on the bid side"},
      {insert(kBid, 0, "X", kInf, 1), "insert at position 0 with the price inf on the bid side"},
      {op(static_cast<DepthOperation>(9), kAsk, 1), "unknown operation 9 at position 1"},
      {op(DepthOperation::Update, static_cast<DepthSide>(7), 1), "unknown side 7 at position 1"},
  };
  for (const auto& [u, reason] : cases) {
    EXPECT_THAT(book.apply(u), Optional(reason));
    EXPECT_EQ(rows_of(book.bids), rows_of(before.bids));
    EXPECT_TRUE(book.asks.empty());
    EXPECT_EQ(book.update_count, 3u);
    EXPECT_EQ(book.last_update, before.last_update);
  }
}

TEST(DepthBook, StartsEmptyWithItsRowLimit) {
  const auto before = std::chrono::steady_clock::now();
  DepthBook book("ABAT", 20);
  EXPECT_EQ(book.symbol, "ABAT");
  EXPECT_EQ(book.max_rows(), 20);
  EXPECT_TRUE(book.bids.empty());
  EXPECT_TRUE(book.asks.empty());
  EXPECT_EQ(book.update_count, 0u);
  // Not strictly greater: two readings of the steady clock may be equal, but never go backwards.
  EXPECT_GE(book.last_update, before);
  EXPECT_EQ(DepthBook("ABAT").max_rows(), DepthBook::kDefaultMaxRows);
  // A negative limit is treated as 0, so such a book reports no rows asked for.
  EXPECT_EQ(DepthBook("ABAT", -3).max_rows(), 0);

  const auto created = book.last_update;
  ASSERT_EQ(book.apply(insert(kAsk, 0, "A", 10.0, 1)), std::nullopt);
  EXPECT_EQ(book.update_count, 1u);
  EXPECT_GE(book.last_update, created);
}

TEST(DepthBook, ResetEmptiesBothSidesAndCountsOnce) {
  DepthBook book("ABAT");
  for (const DepthUpdate& u : three_bids()) book.apply(u);
  book.apply(insert(kAsk, 0, "B", 10.1, 5));
  const auto before = std::chrono::steady_clock::now() - std::chrono::hours(1);
  book.last_update = before;
  book.apply(DepthReset{});
  EXPECT_TRUE(book.bids.empty());
  EXPECT_TRUE(book.asks.empty());
  // Three bids, one ask and the reset itself, which counts as one update however many rows it
  // removes.
  EXPECT_EQ(book.update_count, 5u);
  EXPECT_GT(book.last_update, before);
  EXPECT_EQ(book.best_bid(), std::nullopt);
  // The positions start again from 0: nothing of the old rows comes back.
  EXPECT_EQ(book.apply(insert(kBid, 0, "D", 9.0, 1)), std::nullopt);
  // The side holds one row, so position 2 leaves an empty row at 1. Had an old row survived, it
  // would appear there.
  EXPECT_EQ(book.apply(insert(kBid, 2, "E", 8.9, 2)), std::nullopt);
  EXPECT_EQ(rows_of(book.bids), (Rows{{0, {"D", 9.0, 1}}, {1, {}}, {2, {"E", 8.9, 2}}}));
}

TEST(DepthBook, LooksUpByPosition) {
  DepthBook book("ABAT");
  for (const DepthUpdate& u : three_bids()) book.apply(u);
  // ASSERT, because the next line dereferences the pointer.
  ASSERT_NE(book.bids.find(1), nullptr);
  EXPECT_EQ(book.bids.find(1)->market_maker, "B");
  EXPECT_EQ(book.bids.find(3), nullptr);
  EXPECT_EQ(book.bids.find(-1), nullptr);
  EXPECT_TRUE(book.bids.contains(2));
  EXPECT_FALSE(book.asks.contains(0));
  EXPECT_EQ(book.bids.size(), 3u);
}

TEST(DepthBook, BestPricesScanTheShownRowsOfTheirSide) {
  DepthBook book("ABAT");
  EXPECT_EQ(book.best_bid(), std::nullopt);
  EXPECT_EQ(book.best_ask(), std::nullopt);

  book.apply(insert(kBid, 0, "A", 9.9, 1));
  book.apply(insert(kBid, 1, "B", 10.2, 1));  // out of order on purpose: the book does not sort
  book.apply(insert(kBid, 2, "C", 10.0, 1));
  EXPECT_EQ(book.best_bid(), 10.2);
  EXPECT_EQ(book.best_ask(), std::nullopt);

  // A placeholder above every price is not the best bid.
  book.apply(insert(kBid, 0, "P", 11.0, 0));
  EXPECT_EQ(book.best_bid(), 10.2);
  // The insert of P at 0 moved B from position 1 to 2, so this empties B's row, and C at 10.0 is
  // the best price left.
  book.apply(update(kBid, 2, "B", 10.2, 0));
  EXPECT_EQ(book.best_bid(), 10.0);

  book.apply(insert(kAsk, 0, "D", 10.1, 1));
  book.apply(insert(kAsk, 1, "E", 10.05, 1));
  // Crossed book: both reported as they are.
  EXPECT_EQ(book.best_bid(), 10.0);
  EXPECT_EQ(book.best_ask(), 10.05);

  book.apply(update(kAsk, 0, "D", 10.1, 0));
  book.apply(update(kAsk, 1, "E", 10.05, 0));
  EXPECT_EQ(book.best_ask(), std::nullopt);
  // Emptied rows no longer give a price but still hold their positions.
  EXPECT_EQ(book.asks.size(), 2u);
}

TEST(DepthBook, AppliedUpdatesAllocateNothing) {
  DepthBook book("ABAT", 10);
  // Fills both sides to their limit of 10, so the stream below starts with full lists.
  for (int i = 0; i < 10; ++i) {
    ASSERT_EQ(book.apply(insert(kBid, 0, "NSDQ", 10.0 - i * 0.01, 100)), std::nullopt);
    ASSERT_EQ(book.apply(insert(kAsk, 0, "ARCA", 10.1 + i * 0.01, 100)), std::nullopt);
  }
  // Built in full before counting starts, because making the updates may itself allocate.
  std::vector<DepthUpdate> stream;
  // Each round leaves its side at ten rows, so nothing is refused: the update replaces a row, the
  // insert drops the last one, the delete leaves nine, and the insert at 9 appends the tenth. The
  // delete uses i % 9, and the sizes of 0 also put empty rows into the mix.
  for (int i = 0; i < 300; ++i) {
    const DepthSide side = i % 2 ? kBid : kAsk;
    stream.push_back(update(side, i % 10, "BATS", 10.0, i));
    stream.push_back(insert(side, i % 10, "EDGX", 10.0, 5));  // the last row falls off
    stream.push_back(erase(side, i % 9));
    stream.push_back(insert(side, 9, "IEX", 9.0, 0));
  }
  const std::size_t before = ostrel::testing::thread_allocations();
  bool all_applied = true;
  // apply stands on the left of && so that it runs for every update, even after one has failed.
  for (DepthUpdate& u : stream) all_applied = !book.apply(std::move(u)) && all_applied;
  // Read before the EXPECT lines, so that nothing they allocate is counted.
  const std::size_t allocated = ostrel::testing::thread_allocations() - before;
  EXPECT_TRUE(all_applied);
  EXPECT_EQ(allocated, 0u);
}

// Random streams, with every kind of row the book must refuse mixed in, against the list model:
// after every update the rows, the best prices and the aggregation agree.
TEST(DepthBook, ReplayOfRandomStreamsMatchesTheListModel) {
  const std::vector<std::string> venues{"NSDQ", "ARCA", "BATS", "EDGX", "IEX", ""};
  // Small limits keep the sides full, so rows often fall off the end; 50 gives room for long lists
  // and gaps.
  for (const std::int32_t max_rows : {1, 3, 10, 50}) {
    SCOPED_TRACE("max_rows " + std::to_string(max_rows));
    // A fixed seed for each limit, so a failing step comes back when the same build runs again.
    std::mt19937 rng(20260102 + static_cast<unsigned>(max_rows));
    DepthBook book("ABAT", max_rows);
    ListModel model{static_cast<std::size_t>(max_rows), {}, {}, 0};
    for (int step = 0; step < 20000; ++step) {
      DepthUpdate u;
      // About one update in fifty gets a side code from 2 to 201, and likewise below an operation
      // code from 3 to 202, none of which the book knows.
      u.side =
          rng() % 50 == 0 ? static_cast<DepthSide>(2 + rng() % 200) : (rng() % 2 ? kBid : kAsk);
      u.operation = rng() % 50 == 0 ? static_cast<DepthOperation>(3 + rng() % 200)
                                    : static_cast<DepthOperation>(rng() % 3);
      // Taken from the model, so the choice of positions does not depend on the book under test.
      // An unknown side uses the asks' length, which does no harm as the update is refused anyway.
      const auto n = static_cast<std::int32_t>((u.side == kBid ? model.bids : model.asks).size());
      switch (rng() % 20) {
        case 0:
          u.position = -1 - static_cast<std::int32_t>(rng() % 3);
          break;
        case 1:
          // From the end of the list to two past it, so this both appends and leaves gaps, and
          // goes over the limit when the list is nearly full.
          u.position = n + static_cast<std::int32_t>(rng() % 3);
          break;
        case 2:
          u.position =
              std::numeric_limits<std::int32_t>::max() - static_cast<std::int32_t>(rng() % 2);
          break;
        default:
          // Picks 0 to n inclusive; the + 1 also avoids a remainder by zero on an empty side.
          u.position = static_cast<std::int32_t>(rng() % static_cast<unsigned>(n + 1));
      }
      u.market_maker = venues[rng() % venues.size()];
      const unsigned price_kind = rng() % 40;
      // One in forty is NaN and one in forty infinite. The rest lie on forty cent steps from
      // 100.00 to 100.39 plus 0, 0.00004 or 0.00008, so rows often have equal or nearly equal
      // prices and the grouping into levels is put to work.
      u.price = price_kind == 0   ? kNan
                : price_kind == 1 ? (rng() % 2 ? kInf : -kInf)
                                  : 100.0 + static_cast<double>(rng() % 40) / 100.0 +
                                        static_cast<double>(rng() % 3) * 0.00004;
      // About one in six is set to 0 outright; the others run from -50 to 949, so some are
      // negative and must be refused unless the update is a delete.
      u.size = rng() % 6 == 0 ? 0 : static_cast<std::int64_t>(rng() % 1000) - 50;

      const bool taken = model.apply(u);
      const auto reason = book.apply(u);
      // ASSERT, as once the book and the model differ every later step would fail as well.
      ASSERT_EQ(!reason.has_value(), taken) << "step " << step << ": " << reason.value_or("");
      ASSERT_EQ(rows_of(book.bids), rows_of(model.bids)) << "step " << step;
      ASSERT_EQ(rows_of(book.asks), rows_of(model.asks)) << "step " << step;
      ASSERT_EQ(book.update_count, model.applied);
      ASSERT_EQ(book.best_bid(), ListModel::best(model.bids, true)) << "step " << step;
      ASSERT_EQ(book.best_ask(), ListModel::best(model.asks, false)) << "step " << step;
      // From 0 to 11, so it includes asking for no levels and asking for more than the side has.
      const std::uint64_t depth = rng() % 12;
      ASSERT_EQ(aggregate(book.bids, depth, true), ListModel::levels(model.bids, depth, true))
          << "step " << step;
      ASSERT_EQ(aggregate(book.asks, depth, false), ListModel::levels(model.asks, depth, false))
          << "step " << step;
    }
    // Both ways are well exercised: most updates apply, thousands are refused.
    EXPECT_GT(model.applied, 5000u);
    // Cannot wrap below zero: the model applies at most one update in each of the 20000 steps.
    EXPECT_GT(20000u - model.applied, 1000u);
  }
}

}  // namespace
}  // namespace ostrel::book
