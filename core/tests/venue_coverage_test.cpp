#include "ibkr/venue_coverage.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <string>

namespace ostrel::ibkr {
namespace {

struct Case {
  const char* text;
  std::optional<VenueCoverage> expected;
};

void PrintTo(const Case& c, std::ostream* os) { *os << '"' << c.text << '"'; }

class VenueCoverageParse : public ::testing::TestWithParam<Case> {};

TEST_P(VenueCoverageParse, ReadsTheThreeParts) {
  const auto got = parse_venue_coverage(GetParam().text);
  ASSERT_EQ(got.has_value(), GetParam().expected.has_value());
  if (!got) return;
  EXPECT_EQ(got->depth, GetParam().expected->depth);
  EXPECT_EQ(got->top, GetParam().expected->top);
  EXPECT_EQ(got->missing, GetParam().expected->missing);
}

INSTANTIATE_TEST_SUITE_P(
    Texts, VenueCoverageParse,
    ::testing::Values(
        Case{"Exchanges - Depth: IEX; ARCA; BATS; Top: AMEX; CHX; Need additional market data "
             "permissions - Depth: NSDQ",
             VenueCoverage{{"IEX", "ARCA", "BATS"}, {"AMEX", "CHX"}, {"NSDQ"}}},
        // Commas, stray spaces, a trailing separator.
        Case{"Exchanges - Depth:IEX ,  ARCA,Top:  AMEX , ",
             VenueCoverage{{"IEX", "ARCA"}, {"AMEX"}, {}}},
        Case{"Exchanges - Top: AMEX; CHX", VenueCoverage{{}, {"AMEX", "CHX"}, {}}},
        Case{"Need additional market data permissions - Depth: NSDQ; NYSE",
             VenueCoverage{{}, {}, {"NSDQ", "NYSE"}}},
        Case{"Exchanges - Depth: ISLAND; Need additional market data permissions - Top: PSX",
             VenueCoverage{{"ISLAND"}, {}, {"PSX"}}},
        // An unknown part is skipped, with its names; the known parts around it are kept.
        Case{"Exchanges - Depth: IEX; Delayed: FOO; BAR; Top: CHX",
             VenueCoverage{{"IEX"}, {"CHX"}, {}}},
        Case{"Exchanges - Depth: IEX; Something new: X", VenueCoverage{{"IEX"}, {}, {}}},
        // An empty part, a repeated name, names that are not venue codes.
        Case{"Exchanges - Depth: ; Top: AMEX; AMEX; two words; \x1b[31m; ...",
             VenueCoverage{{}, {"AMEX"}, {}}},
        // No known part: not a coverage notice.
        Case{"", std::nullopt}, Case{"Market data farm connection is OK:usfarm", std::nullopt},
        Case{"IEX; ARCA", std::nullopt}));

}  // namespace
}  // namespace ostrel::ibkr
