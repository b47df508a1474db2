#include "book/print_side.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <string>
#include <vector>

namespace ostrel::book {
namespace {

constexpr std::optional<double> kNone;

struct Case {
  const char* what;
  double price;
  std::optional<double> bid;
  std::optional<double> ask;
  PrintSide side;
};

// Each case is the first print of a fresh classifier, so the tick rule has nothing to go by.
TEST(PrintClassifier, FirstPrintAgainstTheQuote) {
  const std::vector<Case> cases{
      {"at the ask", 10.01, 10.00, 10.01, PrintSide::Buy},
      {"above the ask", 10.05, 10.00, 10.01, PrintSide::Buy},
      {"at the bid", 10.00, 10.00, 10.01, PrintSide::Sell},
      {"below the bid", 9.95, 10.00, 10.01, PrintSide::Sell},
      {"at the middle", 10.005, 10.00, 10.01, PrintSide::Mid},
      {"inside, off the middle, no tick yet", 10.02, 10.00, 10.05, PrintSide::Unknown},
      {"locked book, at both", 10.00, 10.00, 10.00, PrintSide::Unknown},
      {"locked book, above", 10.01, 10.00, 10.00, PrintSide::Buy},
      {"locked book, below", 9.99, 10.00, 10.00, PrintSide::Sell},
      {"crossed book, between", 10.005, 10.01, 10.00, PrintSide::Unknown},
      {"crossed book, above both", 10.02, 10.01, 10.00, PrintSide::Buy},
      {"crossed book, below both", 9.99, 10.01, 10.00, PrintSide::Sell},
      {"no book yet", 10.00, kNone, kNone, PrintSide::Unknown},
      {"bid only, at it", 10.00, 10.00, kNone, PrintSide::Sell},
      {"bid only, above it", 10.01, 10.00, kNone, PrintSide::Unknown},
      {"ask only, at it", 10.01, kNone, 10.01, PrintSide::Buy},
      {"within the price resolution of the ask", 10.00996, 10.00, 10.01, PrintSide::Buy},
      {"a price that is not a number", std::nan(""), 10.00, 10.01, PrintSide::Unknown},
  };
  for (const auto& c : cases) {
    PrintClassifier classifier;
    EXPECT_EQ(classifier.classify(c.price, c.bid, c.ask), c.side) << c.what;
  }
}

// Inside the spread the previous prints decide, whatever the quote was when they came.
TEST(PrintClassifier, InsideTheSpreadTheTickRuleDecides) {
  struct Step {
    double price;
    std::optional<double> bid;
    std::optional<double> ask;
    PrintSide side;
  };
  const std::vector<Step> steps{
      {10.00, kNone, kNone, PrintSide::Unknown},       // no book: only a reference
      {10.02, 10.00, 10.05, PrintSide::Buy},           // up-tick inside
      {10.02, 10.00, 10.05, PrintSide::Buy},           // zero tick keeps the last move
      {10.01, 10.00, 10.05, PrintSide::Sell},          // down-tick inside
      {10.025, 10.00, 10.05, PrintSide::Mid},          // the middle, whatever the tick
      {10.03, 10.00, 10.05, PrintSide::Buy},           // the middle print was an up-tick
      {10.05, 10.00, 10.05, PrintSide::Buy},           // at the ask
      {10.00, 10.00, 10.00, PrintSide::Sell},          // locked: at both, down-tick
      {10.00, 10.00, 10.00, PrintSide::Sell},          // locked, zero tick
      {10.01, 10.00, kNone, PrintSide::Buy},           // one-sided quote, up-tick
      {10.00, 10.00, 10.05, PrintSide::Sell},          // at the bid, a down-tick
      {10.00, 9.98, 10.05, PrintSide::Sell},           // zero tick: the bid print's move
  };
  PrintClassifier classifier;
  for (std::size_t i = 0; i < steps.size(); ++i) {
    const auto& s = steps[i];
    EXPECT_EQ(classifier.classify(s.price, s.bid, s.ask), s.side) << "print " << i;
  }
}

TEST(SideVolumes, AddsEachSideAndLeavesUnknownOut) {
  SideVolumes v;
  v.add(PrintSide::Buy, 300);
  v.add(PrintSide::Sell, 100);
  v.add(PrintSide::Mid, 50);
  v.add(PrintSide::Unknown, 1000);
  v.add(PrintSide::Buy, 200);
  EXPECT_EQ(v, (SideVolumes{500, 100, 50}));
  v.add(PrintSide::Sell, INT64_MAX);
  EXPECT_EQ(v.sell, INT64_MAX);
}

TEST(PrintSide, Texts) {
  EXPECT_STREQ(to_text(PrintSide::Buy), "buy");
  EXPECT_STREQ(to_text(PrintSide::Sell), "sell");
  EXPECT_STREQ(to_text(PrintSide::Mid), "mid");
  EXPECT_STREQ(to_text(PrintSide::Unknown), "unknown");
}

}  // namespace
}  // namespace ostrel::book
