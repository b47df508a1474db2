#pragma once

#include <cstdint>
#include <string>

namespace ostrel::book {

enum class DepthSide : std::uint8_t { Bid = 0, Ask = 1 };

enum class DepthOperation : std::uint8_t { Insert = 0, Update = 1, Delete = 2 };

// One change to one book row, as the broker link reports it.
struct DepthUpdate {
  std::string market_maker;
  double price = 0.0;
  std::int64_t size = 0;
  std::int32_t position = 0;
  DepthSide side = DepthSide::Bid;
  DepthOperation operation = DepthOperation::Insert;

  bool operator==(const DepthUpdate&) const = default;
};

// The gateway reset its depth (error 317): the book is emptied before the rows that follow.
struct DepthReset {
  bool operator==(const DepthReset&) const = default;
};

// A depth message that cannot be a row (an unknown operation or side code, a price or size that
// is not a finite number): it is reported and never applied.
struct IgnoredDepthRow {
  std::string reason;

  bool operator==(const IgnoredDepthRow&) const = default;
};

}  // namespace ostrel::book
