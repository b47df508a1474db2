/*
 * Checks the CSV export of a recording, first the escaping of a single text cell, then whole depth
 * and trade tables. The second test scripts two segments, encodes them as recording bytes, opens
 * those with the record reader and hands the reader to write_csv, which fills two streams and
 * returns the row counts. Texts from the recording are guarded against being run as formulas,
 * while numbers are written plainly.
 */
#include "simgw/replay_export.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sstream>

#include "replay_script.hpp"

namespace ostrel::simgw::testing {
namespace {

TEST(ReplayExport, TextThatASpreadsheetWouldRunIsWrittenAsText) {
  // Two rules stack: a leading =, @, +, -, tab or carriage return gets an apostrophe in front, and
  // a comma, quote or line break puts the cell in quotes with inner quotes doubled. So =1,2 needs
  // both, while a=1 stays bare because its sign is not first.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"ARCA", "ARCA"},
      {"", ""},
      {"=HYPERLINK(\"http://x\",\"y\")", "\"'=HYPERLINK(\"\"http://x\"\",\"\"y\"\")\""},
      {"@SUM(1+1)", "'@SUM(1+1)"},
      {"+1", "'+1"},
      {"-2+3", "'-2+3"},
      {"\tcmd", "'\tcmd"},
      {"\rcmd", "\"'\rcmd\""},
      {"=1,2", "\"'=1,2\""},
      {"a=1", "a=1"},
      {"FINRA, \"D\"", "\"FINRA, \"\"D\"\"\""},
      {"line\nbreak", "\"line\nbreak\""},
  };
  for (const auto& [text, cell] : cases) EXPECT_EQ(text_cell(text), cell) << text;
}

// Price and size go in as hundredths: 18725 and -50000 are exported as 187.25 and -500.
std::string depth_row(int req_id, std::string_view venue, std::int64_t price, std::int64_t size) {
  std::string out;
  append_depth_l2(
      out, kVersion, req_id,
      DepthRow{book::DepthSide::Ask, book::DepthOperation::Update, 3, venue, price, size}, true);
  return payload_of(out);
}

TEST(ReplayExport, EveryRowNamesItsSegmentAndSymbolAndGuardsItsTexts) {
  std::vector<SegmentScript> segments(2);
  segments[0].symbol = "AAPL";
  segments[0].frames = {
      {0, depth_row(kRecDepth, "@SUM(1+1)", 18725, -50000)},
      {1, payload_of(tick_by_tick_last(kRecTrades, TradePrint{2, kStartUs / 1'000'000, -1.5, -1e18,
                                                              0, "=HYPERLINK(1)", ""}))},
      {2, depth_row(99, "NSDQ", 100, 100)},  // a request the recording does not hold
  };
  segments[1].symbol = "=MSFT";
  segments[1].start_us = kStartUs + 60'000'000;
  segments[1].frames = {{5, depth_row(kRecDepth, "-ARCA", 18726, 200)}};
  const auto bytes = recording_bytes(segments);
  auto reader = record::RecordReader::open(record::view_source(bytes));
  ASSERT_TRUE(reader);
  std::ostringstream depth, trades;
  auto counts = write_csv(*reader, depth, trades);
  ASSERT_TRUE(counts) << counts.error();
  EXPECT_EQ(counts->depth_rows, 3u);
  EXPECT_EQ(counts->trades, 1u);
  // The row of request 99 is kept, with an empty symbol because no subscription names one. A time
  // is the segment's start plus the frame's microseconds, so the second segment's frame at 5 us
  // reads 14:31:00.000005Z.
  EXPECT_EQ(depth.str(),
            "time,segment,symbol,side,position,operation,venue,price,size\n"
            "2026-01-02T14:30:00.000000Z,1,AAPL,ask,3,update,'@SUM(1+1),187.25,-500\n"
            "2026-01-02T14:30:00.000002Z,1,,ask,3,update,NSDQ,1,1\n"
            "2026-01-02T14:31:00.000005Z,2,'=MSFT,ask,3,update,'-ARCA,187.26,2\n");
  // The negative price and size get no apostrophe, since they are numbers and not texts. The time
  // is the print's own, in whole seconds, not the 1 us at which its frame was recorded.
  EXPECT_EQ(trades.str(),
            "time,segment,symbol,price,size,exchange\n"
            "2026-01-02T14:30:00Z,1,AAPL,-1.5,-1e+18,'=HYPERLINK(1)\n");
}

}  // namespace
}  // namespace ostrel::simgw::testing
