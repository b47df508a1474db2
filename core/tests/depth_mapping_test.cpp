/*
 * Checks how raw depth messages become book updates: sizes are cut to whole numbers, side and
 * operation codes become enums, and rows that make no sense come back as an error with a reason.
 * The tests call the conversion functions directly, with no connection or stream. Messages with
 * and without a market maker run through the same tables, so both overloads of to_depth_update
 * have to agree on codes, checks and wording.
 */
#include "ibkr/depth_mapping.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>

namespace ostrel::ibkr {
namespace {

using book::DepthOperation;
using book::DepthSide;
using book::DepthUpdate;
using wire::MktDepth;
using wire::MktDepthL2;

// Converting a double outside the int64 range is undefined behaviour in C++, so the limits have to
// be tested before the cast. NaN compares false with everything and needs its own answer, which is
// 0.
TEST(ToWholeSize, TruncatesTowardZeroAndSaturates) {
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    double in;
    std::int64_t out;
  };
  // The edge is uneven: 2^63 is one more than kMax and must saturate, while -2^63 is exactly kMin
  // and fits. Doubles just below 2^63 are 1024 apart, which is why the last case ends in 4784
  // rather than 5807.
  const Case cases[] = {
      {100.9, 100},
      {-3.7, -3},
      {0.5, 0},
      {-0.5, 0},
      {250.0, 250},
      {std::nan(""), 0},
      {1e30, kMax},
      {-1e30, kMin},
      {inf, kMax},
      {-inf, kMin},
      {9223372036854775808.0, kMax},
      {-9223372036854775808.0, kMin},
      // The largest double below 2^63 still fits.
      {9223372036854774784.0, 9223372036854774784},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(to_whole_size(c.in), c.out) << c.in;
  }
}

// Side 1 is the bid and 0 the ask; operations 0, 1 and 2 are insert, update and delete.
TEST(ToDepthUpdate, MapsSidesAndOperations) {
  struct Case {
    int side;
    int operation;
    DepthSide want_side;
    DepthOperation want_operation;
  };
  const Case cases[] = {
      {1, 0, DepthSide::Bid, DepthOperation::Insert},
      {0, 1, DepthSide::Ask, DepthOperation::Update},
      {0, 2, DepthSide::Ask, DepthOperation::Delete},
      {1, 2, DepthSide::Bid, DepthOperation::Delete},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.side) + "/" + std::to_string(c.operation));
    const MktDepthL2 l2{.req_id = 1002,
                        .position = 3,
                        .market_maker = "ARCA",
                        .operation = c.operation,
                        .side = c.side,
                        .price = 187.27,
                        .size = 1100.5,
                        .is_smart_depth = true};
    // The result is compared while still wrapped, so a refused row fails here without being
    // dereferenced. The size 1100.5 arrives as 1100, which shows that the fraction is dropped here
    // too.
    EXPECT_EQ(to_depth_update(l2), (DepthUpdate{.market_maker = "ARCA",
                                                .price = 187.27,
                                                .size = 1100,
                                                .position = 3,
                                                .side = c.want_side,
                                                .operation = c.want_operation}));
    // The plain message maps the same way, without a market maker.
    const MktDepth plain{.req_id = 1002,
                         .position = 4,
                         .operation = c.operation,
                         .side = c.side,
                         .price = 187.28,
                         .size = 300};
    EXPECT_EQ(to_depth_update(plain), (DepthUpdate{.market_maker = "",
                                                   .price = 187.28,
                                                   .size = 300,
                                                   .position = 4,
                                                   .side = c.want_side,
                                                   .operation = c.want_operation}));
  }
}

// Whatever cannot be a row comes back as ignored, never as an update, with a reason naming the
// row; a delete is taken whatever its price and size, which it does not use.
TEST(ToDepthUpdate, RowsThatCannotBeRowsAreIgnoredWithAReason) {
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    int operation;
    int side;
    double price;
    double size;
    const char* reason;  // empty: taken
  };
  // Operation comes before side here, the reverse of the table above: {0, 1, ...} is an insert on
  // the bid. The size -0.5 must be refused although it would truncate to 0, so the sign has to be
  // checked on the double before it is made whole.
  const Case cases[] = {
      {3, 1, 10.0, 100, "unknown operation code 3 (side 1, position 7)"},
      {-1, 0, 10.0, 100, "unknown operation code -1 (side 0, position 7)"},
      {1, 2, 10.0, 100, "unknown side code 2 (operation 1, position 7)"},
      {0, -1, 10.0, 100, "unknown side code -1 (operation 0, position 7)"},
      {0, 1, inf, 100,
       "insert at position 7 of the bid side with a price that is not a finite "
       "number (inf)"},
      {1, 0, -inf, 100,
       "update at position 7 of the ask side with a price that is not a finite "
       "number (-inf)"},
      {0, 0, nan, 100,
       "insert at position 7 of the ask side with a price that is not a finite "
       "number (NaN)"},
      {1, 1, 10.0, inf,
       "update at position 7 of the bid side with a size that is not a finite number (inf)"},
      {0, 1, 10.0, -inf,
       "insert at position 7 of the bid side with a size that is not a finite number (-inf)"},
      {0, 1, 10.0, nan,
       "insert at position 7 of the bid side with a size that is not a finite number (NaN)"},
      // A negative size is no quote: the book would show it and count it against the side.
      {1, 1, 10.0, -500, "update at position 7 of the bid side with a negative size (-500)"},
      {0, 0, 10.0, -0.5, "insert at position 7 of the ask side with a negative size (-0.5)"},
      {2, 1, nan, inf, ""},
      {2, 0, inf, nan, ""},
  };
  for (const auto& c : cases) {
    const MktDepthL2 l2{.position = 7,
                        .market_maker = "NSDQ",
                        .operation = c.operation,
                        .side = c.side,
                        .price = c.price,
                        .size = c.size};
    const MktDepth plain{
        .position = 7, .operation = c.operation, .side = c.side, .price = c.price, .size = c.size};
    // Both overloads must give the same text, so a reason can't mention the market maker, which
    // only one of the messages carries.
    for (const auto& got : {to_depth_update(l2), to_depth_update(plain)}) {
      if (*c.reason == '\0') {
        // An ASSERT leaves the whole test at the first failure, which keeps the lines below from
        // reading a value that isn't there.
        ASSERT_TRUE(got.has_value()) << got.error().reason;
        EXPECT_EQ(got->operation, DepthOperation::Delete);
        EXPECT_EQ(got->position, 7);
      } else {
        ASSERT_FALSE(got.has_value()) << c.reason;
        EXPECT_EQ(got.error().reason, c.reason);
      }
    }
  }
}

// An update may outlive the bytes its message was read from, so it must own its market maker text.
TEST(ToDepthUpdate, CopiesTheMarketMakerOutOfThePayload) {
  std::string payload = "NSDQ";
  const MktDepthL2 l2{.market_maker = payload};
  const auto update = to_depth_update(l2);
  // The new text has the same length and overwrites the old in place, so an update still pointing
  // into the payload would now read XXXX.
  payload = "XXXX";
  ASSERT_TRUE(update.has_value());
  EXPECT_EQ(update->market_maker, "NSDQ");
}

}  // namespace
}  // namespace ostrel::ibkr
