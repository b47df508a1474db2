#include "book/depth_book.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <utility>
#include <vector>

namespace ostrel::book {
namespace {

using Rows = std::vector<std::pair<std::int32_t, BookEntry>>;

Rows rows_of(const BookSide& side) { return Rows(side.begin(), side.end()); }

DepthUpdate op(DepthOperation operation, DepthSide side, std::int32_t position,
               std::string market_maker = "", double price = 0.0, std::int64_t size = 0) {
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
DepthUpdate erase(DepthSide side, std::int32_t position, double price = 0.0,
                  std::int64_t size = 0) {
  return op(DepthOperation::Delete, side, position, "", price, size);
}

constexpr auto kBid = DepthSide::Bid;
constexpr auto kAsk = DepthSide::Ask;

// Rows 0..2 on the bid side: A 10.0, B 9.9, C 9.8.
std::vector<DepthUpdate> three_bids() {
  return {insert(kBid, 0, "A", 10.0, 100), insert(kBid, 1, "B", 9.9, 200),
          insert(kBid, 2, "C", 9.8, 300)};
}

struct SequenceCase {
  std::string name;
  std::vector<DepthUpdate> updates;
  Rows bids;
  Rows asks;
};

std::vector<SequenceCase> sequence_cases() {
  auto with = [](std::vector<DepthUpdate> head, std::vector<DepthUpdate> tail) {
    head.insert(head.end(), tail.begin(), tail.end());
    return head;
  };
  const BookEntry a{"A", 10.0, 100}, b{"B", 9.9, 200}, c{"C", 9.8, 300};
  return {
      {"InsertIntoMiddleShiftsRowsDown",
       with(three_bids(), {insert(kBid, 1, "X", 9.95, 50)}),
       {{0, a}, {1, {"X", 9.95, 50}}, {2, b}, {3, c}},
       {}},
      {"InsertAtOccupiedTopKeepsEarlierRow",
       with(three_bids(), {insert(kBid, 0, "X", 10.1, 50)}),
       {{0, {"X", 10.1, 50}}, {1, a}, {2, b}, {3, c}},
       {}},
      {"InsertAfterLastRowAppends",
       with(three_bids(), {insert(kBid, 3, "X", 9.7, 50)}),
       {{0, a}, {1, b}, {2, c}, {3, {"X", 9.7, 50}}},
       {}},
      {"DeleteFromMiddleShiftsRowsUp", with(three_bids(), {erase(kBid, 1)}), {{0, a}, {1, c}}, {}},
      {"DeleteIgnoresPriceAndSizeOfUpdate",
       with(three_bids(), {erase(kBid, 0, 12.0, 999)}),
       {{0, b}, {1, c}},
       {}},
      {"DeleteAtEmptyPositionStillMovesRowsAbove",
       {update(kBid, 0, "A", 10.0, 100), update(kBid, 2, "C", 9.8, 300), erase(kBid, 1)},
       {{0, a}, {1, c}},
       {}},
      {"DeleteBeyondLastRowChangesNothing",
       with(three_bids(), {erase(kBid, 7)}),
       {{0, a}, {1, b}, {2, c}},
       {}},
      {"UpdateReplacesWithoutMoving",
       with(three_bids(), {update(kBid, 1, "X", 9.95, 50)}),
       {{0, a}, {1, {"X", 9.95, 50}}, {2, c}},
       {}},
      {"UpdateAtEmptyPositionCreatesRow", {update(kBid, 4, "A", 10.0, 100)}, {{4, a}}, {}},
      {"ZeroSizeInsertDeletesAndShifts",
       with(three_bids(), {insert(kBid, 0, "X", 10.1, 0)}),
       {{0, b}, {1, c}},
       {}},
      {"ZeroSizeUpdateDeletesAndShifts",
       with(three_bids(), {update(kBid, 1, "X", 9.95, 0)}),
       {{0, a}, {1, c}},
       {}},
      {"NegativeSizeIsStored", {insert(kBid, 0, "A", 10.0, -5)}, {{0, {"A", 10.0, -5}}}, {}},
      {"EqualPricesAtTwoPositionsBothStay",
       {insert(kBid, 0, "A", 10.0, 100), insert(kBid, 1, "B", 10.0, 200)},
       {{0, a}, {1, {"B", 10.0, 200}}},
       {}},
      {"SidesWithSamePositionsAreIndependent",
       {insert(kBid, 0, "A", 10.0, 100), insert(kAsk, 0, "B", 10.1, 200),
        insert(kAsk, 0, "C", 10.05, 300), erase(kBid, 0), insert(kBid, 0, "D", 9.9, 400)},
       {{0, {"D", 9.9, 400}}},
       {{0, {"C", 10.05, 300}}, {1, {"B", 10.1, 200}}}},
      {"RowShiftedPastLargestPositionFallsOff",
       {update(kBid, std::numeric_limits<std::int32_t>::max(), "A", 10.0, 100),
        update(kBid, 5, "B", 9.9, 200), insert(kBid, 5, "C", 9.8, 300)},
       {{5, c}, {6, b}},
       {}},
  };
}

class DepthBookSequence : public ::testing::TestWithParam<SequenceCase> {};

TEST_P(DepthBookSequence, YieldsRowsInPositionOrderAndCountsEveryUpdate) {
  const SequenceCase& c = GetParam();
  DepthBook book("ABAT");
  for (const DepthUpdate& u : c.updates) book.apply(u);
  EXPECT_EQ(rows_of(book.bids), c.bids);
  EXPECT_EQ(rows_of(book.asks), c.asks);
  EXPECT_EQ(book.update_count, c.updates.size());
}

INSTANTIATE_TEST_SUITE_P(Cases, DepthBookSequence, ::testing::ValuesIn(sequence_cases()),
                         [](const auto& info) { return info.param.name; });

TEST(DepthBook, StartsEmptyAndStampsEveryUpdate) {
  const auto before = std::chrono::steady_clock::now();
  DepthBook book("ABAT");
  EXPECT_EQ(book.symbol, "ABAT");
  EXPECT_TRUE(book.bids.empty());
  EXPECT_TRUE(book.asks.empty());
  EXPECT_EQ(book.update_count, 0u);
  EXPECT_GE(book.last_update, before);

  const auto created = book.last_update;
  book.apply(erase(kAsk, 3));
  EXPECT_EQ(book.update_count, 1u);
  EXPECT_GE(book.last_update, created);
  EXPECT_TRUE(book.asks.empty());
}

TEST(DepthBook, ResetEmptiesBothSidesAndCountsOnce) {
  DepthBook book("ABAT");
  for (const DepthUpdate& u : three_bids()) book.apply(u);
  book.apply(insert(kAsk, 0, "B", 10.1, 5));
  const auto before = book.last_update;
  book.apply(DepthReset{});
  EXPECT_TRUE(book.bids.empty());
  EXPECT_TRUE(book.asks.empty());
  EXPECT_EQ(book.update_count, 5u);
  EXPECT_GE(book.last_update, before);
  EXPECT_EQ(book.best_bid(), std::nullopt);
}

TEST(DepthBook, LooksUpByPosition) {
  DepthBook book("ABAT");
  for (const DepthUpdate& u : three_bids()) book.apply(u);
  ASSERT_NE(book.bids.find(1), nullptr);
  EXPECT_EQ(book.bids.find(1)->market_maker, "B");
  EXPECT_EQ(book.bids.find(3), nullptr);
  EXPECT_TRUE(book.bids.contains(2));
  EXPECT_FALSE(book.asks.contains(0));
  EXPECT_EQ(book.bids.size(), 3u);
}

TEST(DepthBook, BestPricesScanEveryRowOfTheirSide) {
  DepthBook book("ABAT");
  EXPECT_EQ(book.best_bid(), std::nullopt);
  EXPECT_EQ(book.best_ask(), std::nullopt);

  book.apply(insert(kBid, 0, "A", 9.9, 1));
  book.apply(insert(kBid, 1, "B", 10.2, 1));  // out of order on purpose: the book does not sort
  book.apply(insert(kBid, 2, "C", 10.0, 1));
  EXPECT_EQ(book.best_bid(), 10.2);
  EXPECT_EQ(book.best_ask(), std::nullopt);

  book.apply(insert(kAsk, 0, "D", 10.1, 1));
  book.apply(insert(kAsk, 1, "E", 10.05, 1));
  // Crossed book: both reported as they are.
  EXPECT_EQ(book.best_bid(), 10.2);
  EXPECT_EQ(book.best_ask(), 10.05);
}

TEST(DepthBook, NanPricesAreStoredButIgnoredByBestPrices) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  DepthBook book("ABAT");
  book.apply(insert(kBid, 0, "A", nan, 1));
  book.apply(insert(kAsk, 0, "B", nan, 1));
  EXPECT_EQ(book.bids.size(), 1u);
  EXPECT_EQ(book.best_bid(), std::nullopt);
  EXPECT_EQ(book.best_ask(), std::nullopt);

  book.apply(insert(kBid, 1, "C", 9.9, 1));
  book.apply(insert(kAsk, 1, "D", 10.1, 1));
  book.apply(insert(kBid, 2, "E", nan, 1));
  EXPECT_EQ(book.best_bid(), 9.9);
  EXPECT_EQ(book.best_ask(), 10.1);
}

// The gateway's row operations on a plain list, the reference the book must agree with.
struct ListModel {
  std::vector<BookEntry> bids;
  std::vector<BookEntry> asks;

  void apply(const DepthUpdate& u) {
    auto& rows = u.side == kBid ? bids : asks;
    const auto p = static_cast<std::size_t>(u.position);
    if (u.operation == DepthOperation::Delete || u.size == 0) {
      if (p < rows.size()) rows.erase(rows.begin() + u.position);
    } else if (u.operation == DepthOperation::Insert) {
      rows.insert(rows.begin() + u.position, BookEntry{u.market_maker, u.price, u.size});
    } else {
      rows.at(p) = BookEntry{u.market_maker, u.price, u.size};
    }
  }
};

Rows rows_of(const std::vector<BookEntry>& list) {
  Rows rows;
  for (std::size_t i = 0; i < list.size(); ++i) rows.emplace_back(i, list[i]);
  return rows;
}

TEST(DepthBook, ReplayOfRandomListOperationsMatchesListModel) {
  std::mt19937 rng(20260102);
  const std::vector<std::string> venues{"NSDQ", "ARCA", "BATS", "EDGX", "IEX", ""};
  DepthBook book("ABAT");
  ListModel model;
  for (int step = 0; step < 20000; ++step) {
    const DepthSide side = rng() % 2 ? kBid : kAsk;
    const auto n = static_cast<std::int32_t>((side == kBid ? model.bids : model.asks).size());
    DepthUpdate u;
    u.side = side;
    u.market_maker = venues[rng() % venues.size()];
    u.price = 100.0 + static_cast<double>(rng() % 400) / 100.0;
    u.size = static_cast<std::int64_t>(rng() % 1000) - 50;  // some zero and negative sizes
    const unsigned kind = rng() % 10;
    if (n == 0 || (kind < 4 && n < 60)) {
      u.operation = DepthOperation::Insert;
      u.position = static_cast<std::int32_t>(rng() % static_cast<unsigned>(n + 1));
      if (u.size == 0) u.size = 1;  // a zero-size insert is a delete, only valid on a row
    } else if (kind < 7) {
      u.operation = DepthOperation::Update;
      u.position = static_cast<std::int32_t>(rng() % static_cast<unsigned>(n));
    } else {
      u.operation = DepthOperation::Delete;
      u.position = static_cast<std::int32_t>(rng() % static_cast<unsigned>(n + 2));
    }
    model.apply(u);
    book.apply(u);
    ASSERT_EQ(rows_of(book.bids), rows_of(model.bids)) << "step " << step;
    ASSERT_EQ(rows_of(book.asks), rows_of(model.asks)) << "step " << step;
  }
  EXPECT_EQ(book.update_count, 20000u);
}

}  // namespace
}  // namespace ostrel::book
