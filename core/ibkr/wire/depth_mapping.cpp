/*
 * Turns both kinds of decoded depth message into one book update type. The two overloads copy
 * price and position as they came and send size, side and operation through the same helpers, so
 * they differ only in the market maker.
 */
#include "ibkr/wire/depth_mapping.hpp"

#include <cmath>
#include <limits>
#include <string>

namespace ostrel::ibkr::wire {

namespace {

book::DepthSide to_side(int side) {
  return side == 1 ? book::DepthSide::Bid : book::DepthSide::Ask;
}

book::DepthOperation to_operation(int operation) {
  switch (operation) {
    case 0:
      return book::DepthOperation::Insert;
    case 2:
      return book::DepthOperation::Delete;
    default:
      return book::DepthOperation::Update;
  }
}

}  // namespace

std::int64_t to_whole_size(double size) {
  using Limits = std::numeric_limits<std::int64_t>;
  // 2^63 is exact as a double, while the int64 maximum, 2^63 - 1, would round up to it; hence >=
  // for the upper bound.
  constexpr double kTwoTo63 = 9223372036854775808.0;
  // NaN fails both range tests below and would reach the cast, which is undefined for it.
  if (std::isnan(size)) return 0;
  if (size >= kTwoTo63) return Limits::max();
  if (size < -kTwoTo63) return Limits::min();
  return static_cast<std::int64_t>(size);
}

book::DepthUpdate to_depth_update(const MktDepth& m) {
  return book::DepthUpdate{.market_maker = {},
                           .price = m.price,
                           .size = to_whole_size(m.size),
                           .position = m.position,
                           .side = to_side(m.side),
                           .operation = to_operation(m.operation)};
}

book::DepthUpdate to_depth_update(const MktDepthL2& m) {
  return book::DepthUpdate{.market_maker = std::string(m.market_maker),
                           .price = m.price,
                           .size = to_whole_size(m.size),
                           .position = m.position,
                           .side = to_side(m.side),
                           .operation = to_operation(m.operation)};
}

}  // namespace ostrel::ibkr::wire
