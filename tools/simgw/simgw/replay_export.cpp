#include "simgw/replay_export.hpp"

#include <fmt/format.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <variant>

#include "ibkr/wire/decoders.hpp"

namespace ostrel::simgw {

namespace {

std::string utc_text(std::int64_t us, bool micros) {
  const std::time_t seconds = static_cast<std::time_t>(us >= 0 ? us / 1'000'000 : (us - 999'999) / 1'000'000);
  std::tm tm{};
  gmtime_r(&seconds, &tm);
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", tm.tm_year + 1900,
                                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  if (micros) out += fmt::format(".{:06}", us - static_cast<std::int64_t>(seconds) * 1'000'000);
  out += 'Z';
  return out;
}

// RFC 4180: quoted only when it has to be.
std::string cell(std::string_view text) {
  if (text.find_first_of(",\"\r\n") == std::string_view::npos) return std::string(text);
  std::string out = "\"";
  for (char c : text) {
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
  return out;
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
      return nullptr;
  }
}

}  // namespace

std::expected<ExportCounts, std::string> export_csv(const record::Recording& recording,
                                                    const std::string& dir) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return std::unexpected(fmt::format("cannot create {}: {}", dir, ec.message()));
  const auto depth_path = (std::filesystem::path(dir) / "depth.csv").string();
  const auto trades_path = (std::filesystem::path(dir) / "trades.csv").string();
  std::ofstream depth(depth_path, std::ios::binary | std::ios::trunc);
  if (!depth) return std::unexpected(fmt::format("cannot write {}: {}", depth_path, std::strerror(errno)));
  std::ofstream trades(trades_path, std::ios::binary | std::ios::trunc);
  if (!trades) return std::unexpected(fmt::format("cannot write {}: {}", trades_path, std::strerror(errno)));
  depth << "time,side,position,operation,venue,price,size\n";
  trades << "time,price,size,exchange\n";

  ExportCounts counts;
  for (const auto& seg : recording.segments) {
    for (const auto& e : seg.events) {
      if (e.kind != record::Event::Kind::Frame) continue;
      auto message = ibkr::wire::decode(recording.payload(e), seg.info.server_version);
      if (!message) continue;
      const auto time = utc_text(seg.info.utc_start_us + e.time_us, true);
      auto row = [&](int side, int position, int operation, std::string_view venue, double price,
                     double size) {
        const char* op = operation_text(operation);
        depth << time << ',' << (side == 1 ? "bid" : side == 0 ? "ask" : std::to_string(side).c_str())
              << ',' << position << ',' << (op ? std::string(op) : std::to_string(operation)) << ','
              << cell(venue) << ',' << fmt::format("{}", price) << ',' << fmt::format("{}", size)
              << '\n';
        ++counts.depth_rows;
      };
      if (const auto* d = std::get_if<ibkr::wire::MktDepth>(&*message)) {
        row(d->side, d->position, d->operation, "", d->price, d->size);
      } else if (const auto* l2 = std::get_if<ibkr::wire::MktDepthL2>(&*message)) {
        row(l2->side, l2->position, l2->operation, l2->market_maker, l2->price, l2->size);
      } else if (const auto* t = std::get_if<ibkr::wire::TickByTickLast>(&*message)) {
        trades << utc_text(t->time * 1'000'000, false) << ',' << fmt::format("{}", t->price) << ','
               << fmt::format("{}", t->size) << ',' << cell(t->exchange) << '\n';
        ++counts.trades;
      }
    }
  }
  depth.flush();
  trades.flush();
  if (!depth || !trades) return std::unexpected(fmt::format("cannot write to {}: {}", dir, std::strerror(errno)));
  return counts;
}

}  // namespace ostrel::simgw
