/*
 * Checks how notices are scheduled and worded. parse_notice_schedule turns "code@time" items into
 * a sorted list, notice_text gives the wording for a code, and depth_coverage_notice builds its
 * text from a spec string and a venue list. Bad input gives a result that tests false.
 */
#include "simgw/notices.hpp"

#include <gtest/gtest.h>

#include <array>

namespace ostrel::simgw {
namespace {

TEST(NoticeSchedule, ParsesCodesAndTimesInTimeOrder) {
  // The items are out of order and one follows a space, so both sorting and trimming are
  // exercised.
  const auto parsed = parse_notice_schedule("1102@2.5, 1100@1,2103@0,1300@4");
  ASSERT_TRUE(parsed) << parsed.error();
  EXPECT_EQ(*parsed,
            (std::vector<ScheduledNotice>{{2103, 0.0}, {1100, 1.0}, {1102, 2.5}, {1300, 4.0}}));
}

TEST(NoticeSchedule, RefusesMalformedItemsAndUnknownCodes) {
  // "1100@1e7" is a valid finite number, so its refusal shows an upper limit on times. A trailing
  // comma counts as an empty item, and "4242@1" is well formed but names an unknown code.
  for (const char* text : {"", "1100", "1100@", "@1", "x@1", "1100@-1", "1100@nan", "1100@1e7",
                           "1100@1s", "1100@1,", "4242@1"}) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(parse_notice_schedule(text));
  }
}

TEST(NoticeSchedule, TextsAreTheGatewaysAndPortResetNamesThePort) {
  const std::array<std::pair<int, const char*>, 7> expected{{
      {1100, "Connectivity between IB and Trader Workstation has been lost."},
      {1101, "Connectivity between IB and Trader Workstation has been restored - data lost."},
      {1102, "Connectivity between IB and Trader Workstation has been restored - data maintained."},
      {2103, "Market data farm connection is broken:usfarm"},
      {2105, "HMDS data farm connection is broken:ushmds"},
      {2157, "Sec-def data farm connection is broken:secdefil"},
      {2110,
       "Connectivity between Trader Workstation and server is broken. It will be restored "
       "automatically."},
  }};
  for (const auto& [code, text] : expected) EXPECT_EQ(notice_text(code, 4002), text) << code;
  EXPECT_EQ(notice_text(1300, 4002),
            "TWS socket port has been reset and this connection is being dropped. Please "
            "reconnect on the new port - 4002");
  // A code with no text of its own gives nullopt, not an empty string.
  EXPECT_EQ(notice_text(326, 4002), std::nullopt);
}

TEST(DepthCoverage, BuildsTheNoticeFromDepthTopAndMissing) {
  const std::array<std::string_view, 3> venues{"NSDQ", "ARCA", "BATS"};
  // The spec has up to three groups split by "|": depth, top and missing permissions. Names are
  // split by ";", trimmed, and dropped when empty. An empty group loses its label, except that
  // "Depth:" stays even with no names. An empty spec lists the given venues, without a closing ";
  // ".
  const std::pair<const char*, const char*> cases[] = {
      {"IEX;ARCA;BATS|AMEX;CHX|NSDQ",
       "Exchanges - Depth: IEX; ARCA; BATS; Top: AMEX; CHX; Need additional market data "
       "permissions - Depth: NSDQ; "},
      {" IEX ; ARCA ;", "Exchanges - Depth: IEX; ARCA; "},
      {"IEX||NSDQ",
       "Exchanges - Depth: IEX; Need additional market data permissions - Depth: "
       "NSDQ; "},
      {"|AMEX", "Exchanges - Depth: Top: AMEX; "},
      {"", "Exchanges - Depth: NSDQ; ARCA; BATS"},
  };
  for (const auto& [spec, text] : cases) {
    const auto got = depth_coverage_notice(spec, venues);
    ASSERT_TRUE(got) << spec;
    EXPECT_EQ(*got, text) << spec;
  }
  // A fourth group is refused, and so is a line break inside a name.
  EXPECT_FALSE(depth_coverage_notice("A|B|C|D", venues));
  EXPECT_FALSE(depth_coverage_notice("IEX\n|B", venues));
}

}  // namespace
}  // namespace ostrel::simgw
