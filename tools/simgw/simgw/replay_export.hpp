#pragma once

#include <cstdint>
#include <expected>
#include <string>

#include "record/recording.hpp"

namespace ostrel::simgw {

struct ExportCounts {
  std::uint64_t depth_rows = 0;
  std::uint64_t trades = 0;
};

// Writes DIR/depth.csv (time, side, position, operation, venue, price, size) and DIR/trades.csv
// (time, price, size, exchange) from every depth row and print of the recording. Times are UTC
// (ISO 8601): a row's arrival, to the microsecond; a print's own time, to the second.
std::expected<ExportCounts, std::string> export_csv(const record::Recording& recording,
                                                    const std::string& dir);

}  // namespace ostrel::simgw
