#pragma once

#include <cstdint>
#include <expected>
#include <ostream>
#include <string>
#include <string_view>

#include "record/reader.hpp"

namespace ostrel::simgw {

struct ExportCounts {
  std::uint64_t depth_rows = 0;
  std::uint64_t trades = 0;
};

// A CSV cell (RFC 4180) of text from the recording: quoted when it has to be, and led by a
// single quote when a spreadsheet would take it for a formula (=, +, -, @, tab, CR first).
std::string text_cell(std::string_view text);

// Every depth row and print of the recording, read as it goes, as CSV: depth (time, segment,
// symbol, side, position, operation, venue, price, size) and trades (time, segment, symbol,
// price, size, exchange). Times are UTC (ISO 8601): a row's arrival, to the microsecond; a
// print's own time, to the second. Segments count from 1; the symbol is that of the request the
// row answers, empty for a request the recording does not hold.
std::expected<ExportCounts, std::string> write_csv(record::RecordReader& reader,
                                                   std::ostream& depth, std::ostream& trades);

// The same into DIR/depth.csv and DIR/trades.csv.
std::expected<ExportCounts, std::string> export_csv(record::RecordReader& reader,
                                                    const std::string& dir);

}  // namespace ostrel::simgw
