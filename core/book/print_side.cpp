/*
 * Decides from price and quote which side started a print, and sums volume per side. classify()
 * tests the quote first and falls back on tick(), which compares with the previous print; both
 * share the last price and direction, so prints must be passed in arrival order.
 */
#include "book/print_side.hpp"

#include <cmath>
#include <limits>

#include "book/saturating.hpp"

namespace ostrel::book {

namespace {

// Half the price resolution the book merges at: closer than this is the same price.
constexpr double kSamePrice = 0.00005;

}  // namespace

const char* to_text(PrintSide side) {
  switch (side) {
    case PrintSide::Buy:
      return "buy";
    case PrintSide::Sell:
      return "sell";
    case PrintSide::Mid:
      return "mid";
    case PrintSide::Unknown:
      break;
  }
  return "unknown";
}

PrintSide PrintClassifier::tick(double price) {
  if (last_price_) {
    // A move within kSamePrice leaves the direction alone: 10.00, 10.01, 10.01 gives Unknown, Buy,
    // Buy.
    if (price > *last_price_ + kSamePrice) {
      last_direction_ = 1;
    } else if (price < *last_price_ - kSamePrice) {
      last_direction_ = -1;
    }
  }
  if (last_direction_ > 0) return PrintSide::Buy;
  if (last_direction_ < 0) return PrintSide::Sell;
  return PrintSide::Unknown;
}

PrintSide PrintClassifier::classify(double price, std::optional<double> best_bid,
                                    std::optional<double> best_ask) {
  // Returns before the tick state is touched, so a NaN or infinite price cannot become the next
  // reference.
  if (!std::isfinite(price)) return PrintSide::Unknown;
  PrintSide side = PrintSide::Unknown;
  const bool at_ask = best_ask && price >= *best_ask - kSamePrice;
  const bool at_bid = best_bid && price <= *best_bid + kSamePrice;
  if (!best_bid && !best_ask) {
    // The result is dropped on purpose: the print stays Unknown, but the direction still has to
    // follow its move.
    tick(price);
  } else if (at_ask && !at_bid) {
    side = PrintSide::Buy;
    tick(price);
  } else if (at_bid && !at_ask) {
    side = PrintSide::Sell;
    tick(price);
  } else if (!at_bid && !at_ask && best_bid && best_ask &&
             std::abs(price - (*best_bid + *best_ask) / 2) < kSamePrice) {
    side = PrintSide::Mid;
    tick(price);
  } else {
    // Inside the spread off its middle, inside a one-sided quote, or at both sides of a locked
    // or crossed book.
    side = tick(price);
  }
  // Set after tick() has run; any earlier and the print would be compared with itself and show no
  // move.
  last_price_ = price;
  return side;
}

void SideVolumes::add(PrintSide side, std::int64_t size) {
  switch (side) {
    case PrintSide::Buy:
      buy = add_saturating(buy, size);
      break;
    case PrintSide::Sell:
      sell = add_saturating(sell, size);
      break;
    case PrintSide::Mid:
      mid = add_saturating(mid, size);
      break;
    case PrintSide::Unknown:
      break;
  }
}

}  // namespace ostrel::book
