#pragma once

#include <cstdint>
#include <string>

namespace ostrel::book {

// The value kept for one row of one side.
struct BookEntry {
  std::string market_maker;
  double price = 0.0;
  std::int64_t size = 0;

  bool operator==(const BookEntry&) const = default;
};

}  // namespace ostrel::book
