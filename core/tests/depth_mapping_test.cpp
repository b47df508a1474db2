#include "ibkr/wire/depth_mapping.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>

namespace ostrel::ibkr::wire {
namespace {

using book::DepthOperation;
using book::DepthSide;
using book::DepthUpdate;

TEST(ToWholeSize, TruncatesTowardZeroAndSaturates) {
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    double in;
    std::int64_t out;
  };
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
      {2, 3, DepthSide::Ask, DepthOperation::Update},
      {-1, -1, DepthSide::Ask, DepthOperation::Update},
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
    EXPECT_EQ(to_depth_update(l2), (DepthUpdate{.market_maker = "ARCA",
                                                .price = 187.27,
                                                .size = 1100,
                                                .position = 3,
                                                .side = c.want_side,
                                                .operation = c.want_operation}));
    const MktDepth plain{.req_id = 1002,
                         .position = 4,
                         .operation = c.operation,
                         .side = c.side,
                         .price = 187.28,
                         .size = std::nan("")};
    EXPECT_EQ(to_depth_update(plain), (DepthUpdate{.market_maker = "",
                                                   .price = 187.28,
                                                   .size = 0,
                                                   .position = 4,
                                                   .side = c.want_side,
                                                   .operation = c.want_operation}));
  }
}

TEST(ToDepthUpdate, CopiesTheMarketMakerOutOfThePayload) {
  std::string payload = "NSDQ";
  const MktDepthL2 l2{.market_maker = payload};
  const DepthUpdate update = to_depth_update(l2);
  payload = "XXXX";
  EXPECT_EQ(update.market_maker, "NSDQ");
}

}  // namespace
}  // namespace ostrel::ibkr::wire
