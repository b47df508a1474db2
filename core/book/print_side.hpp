#pragma once

#include <cstdint>
#include <optional>

namespace ostrel::book {

// Who started a print: a buyer lifting the offer, a seller hitting the bid, a print at the middle
// of the spread that neither side started, or no way to tell.
enum class PrintSide { Buy, Sell, Mid, Unknown };

const char* to_text(PrintSide side);

// Classifies the prints of one feed, in arrival order, against the quote in effect when each
// arrives: at or through the ask a buy, at or through the bid a sell. Inside the spread, a print
// at its middle is "mid"; elsewhere the tick rule decides against the previous print (a zero tick
// takes the last non-zero one). A locked or crossed book, where a price can be at both sides at
// once, says nothing about the aggressor: the tick rule decides there too. With neither side
// quoted, or where the tick rule has no move to go by yet, the print is unknown; it still sets
// the reference for the tick rule.
class PrintClassifier {
 public:
  PrintSide classify(double price, std::optional<double> best_bid, std::optional<double> best_ask);

 private:
  PrintSide tick(double price);

  std::optional<double> last_price_;
  // +1 after an up-tick, -1 after a down-tick, 0 before either.
  int last_direction_ = 0;
};

// The volume of each side since the feed started.
struct SideVolumes {
  std::int64_t buy = 0;
  std::int64_t sell = 0;
  std::int64_t mid = 0;

  void add(PrintSide side, std::int64_t size);
  bool operator==(const SideVolumes&) const = default;
};

}  // namespace ostrel::book
