/*
 * Turns a recording into two CSV tables, one of depth rows and one of prints. export_csv() opens
 * the files and hands them to write_csv(), which makes a single pass over the reader. Segment and
 * subscription records set the state (clock base, server version, symbols by request) that later
 * frames are decoded and labelled with, so record order matters. Text from the recording passes
 * through text_cell() before it reaches a row.
 */
#include "simgw/replay_export.hpp"

#include <fmt/format.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <variant>

#include "ibkr/wire/decoders.hpp"

namespace ostrel::simgw {

namespace {

std::string utc_text(std::int64_t us, bool micros) {
  // Rounds down for times before 1970 as well, so the fraction below is never negative: -1 gives
  // second -1 and 999999 microseconds, which is 23:59:59.999999 on 1969-12-31.
  const std::time_t seconds =
      static_cast<std::time_t>(us >= 0 ? us / 1'000'000 : (us - 999'999) / 1'000'000);
  std::tm tm{};
  gmtime_r(&seconds, &tm);
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", tm.tm_year + 1900,
                                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  if (micros) out += fmt::format(".{:06}", us - static_cast<std::int64_t>(seconds) * 1'000'000);
  out += 'Z';
  return out;
}

// A print's own time in seconds; one no calendar holds stays the number it was.
std::string print_time(std::int64_t seconds) {
  // The upper bound also keeps the multiplication below from overflowing.
  if (seconds < 0 || seconds >= record::kMaxUtcUs / 1'000'000) return std::to_string(seconds);
  return utc_text(seconds * 1'000'000, false);
}

const char* operation_text(int op) {
  switch (op) {
    case 0:
      return "insert";
    case 1:
      return "update";
    case 2:
      return "delete";
    default:
      // Tells the caller to write the operation's number instead.
      return nullptr;
  }
}

}  // namespace

std::string text_cell(std::string_view text) {
  std::string out;
  // The quote mark goes in ahead of the CSV quoting, so it ends up inside the cell: =A1,B becomes
  // "'=A1,B" with the double quotes written out.
  if (!text.empty() && std::string_view("=+-@\t\r").find(text.front()) != std::string_view::npos) {
    out += '\'';
  }
  out += text;
  if (out.find_first_of(",\"\r\n") == std::string::npos) return out;
  std::string quoted = "\"";
  for (char c : out) {
    if (c == '"') quoted += '"';
    quoted += c;
  }
  quoted += '"';
  return quoted;
}

std::expected<ExportCounts, std::string> write_csv(record::RecordReader& reader,
                                                   std::ostream& depth, std::ostream& trades) {
  depth << "time,segment,symbol,side,position,operation,venue,price,size\n";
  trades << "time,segment,symbol,price,size,exchange\n";
  ExportCounts counts;
  std::uint64_t segment = 0;
  record::SegmentInfo info;
  // The segment's requests: kind and recorded request id to the symbol's cell.
  std::map<std::pair<record::StreamKind, int>, std::string> symbols;
  // The view points into the map's own string and holds only until that entry is replaced or the
  // map is cleared, so rows write it out at once.
  const auto symbol = [&](record::StreamKind kind, int req_id) -> std::string_view {
    const auto it = symbols.find({kind, req_id});
    return it == symbols.end() ? std::string_view() : std::string_view(it->second);
  };
  for (;;) {
    auto next = reader.next();
    // Rows written before the bad record stay in both streams; only the counts are lost.
    if (!next) return std::unexpected(std::move(next.error()));
    if (!*next) break;
    const auto& r = **next;
    if (r.type == record::RecordType::Segment) {
      ++segment;
      info = r.segment;
      // Request ids belong to their segment: the same number may stand for another symbol in the
      // next one.
      symbols.clear();
      continue;
    }
    if (r.type == record::RecordType::Subscription) {
      // Made into a cell once here, so rows write it as it is. A request that reuses an id changes
      // the symbol for the frames after it, not for rows already written.
      symbols[{r.subscription.kind, r.subscription.request_id}] = text_cell(r.subscription.symbol);
      continue;
    }
    if (r.type != record::RecordType::Frame) continue;
    auto message = ibkr::wire::decode(r.payload, info.server_version);
    // A frame that does not decode is left out and the export carries on.
    if (!message) continue;
    const auto time = utc_text(info.utc_start_us + r.time_us, true);
    auto row = [&](int req_id, int side, int position, int operation, std::string_view venue,
                   double price, double size) {
      const char* op = operation_text(operation);
      // The temporary string behind c_str() lives until the end of this whole statement, so the
      // pointer is still good when it is written. Sides and operations without a name appear as
      // their numbers.
      depth << time << ',' << segment << ',' << symbol(record::StreamKind::Depth, req_id) << ','
            << (side == 1   ? "bid"
                : side == 0 ? "ask"
                            : std::to_string(side).c_str())
            << ',' << position << ',' << (op ? std::string(op) : std::to_string(operation)) << ','
            << text_cell(venue) << ',' << fmt::format("{}", price) << ',' << fmt::format("{}", size)
            << '\n';
      ++counts.depth_rows;
    };
    if (const auto* d = std::get_if<ibkr::wire::MktDepth>(&*message)) {
      // This message carries no market maker, so the venue cell stays empty.
      row(d->req_id, d->side, d->position, d->operation, "", d->price, d->size);
    } else if (const auto* l2 = std::get_if<ibkr::wire::MktDepthL2>(&*message)) {
      row(l2->req_id, l2->side, l2->position, l2->operation, l2->market_maker, l2->price, l2->size);
    } else if (const auto* t = std::get_if<ibkr::wire::TickByTickLast>(&*message)) {
      trades << print_time(t->time) << ',' << segment << ','
             << symbol(record::StreamKind::Trades, t->req_id) << ',' << fmt::format("{}", t->price)
             << ',' << fmt::format("{}", t->size) << ',' << text_cell(t->exchange) << '\n';
      ++counts.trades;
    }
  }
  return counts;
}

std::expected<ExportCounts, std::string> export_csv(record::RecordReader& reader,
                                                    const std::string& dir) {
  std::error_code ec;
  // A directory that already exists is no error here.
  std::filesystem::create_directories(dir, ec);
  if (ec) return std::unexpected(fmt::format("cannot create {}: {}", dir, ec.message()));
  const auto depth_path = (std::filesystem::path(dir) / "depth.csv").string();
  const auto trades_path = (std::filesystem::path(dir) / "trades.csv").string();
  // Binary mode keeps line ends as a bare \n on every platform. An earlier export in the same
  // directory is emptied at this point, before the first record is read.
  std::ofstream depth(depth_path, std::ios::binary | std::ios::trunc);
  if (!depth)
    return std::unexpected(fmt::format("cannot write {}: {}", depth_path, std::strerror(errno)));
  std::ofstream trades(trades_path, std::ios::binary | std::ios::trunc);
  if (!trades)
    return std::unexpected(fmt::format("cannot write {}: {}", trades_path, std::strerror(errno)));
  auto counts = write_csv(reader, depth, trades);
  if (!counts) return counts;
  // Buffered rows may reach the disk only now, so a full disk might not show in the stream state
  // until after the flush.
  depth.flush();
  trades.flush();
  if (!depth || !trades)
    return std::unexpected(fmt::format("cannot write to {}: {}", dir, std::strerror(errno)));
  return counts;
}

}  // namespace ostrel::simgw
