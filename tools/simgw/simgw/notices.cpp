/*
 * Words the gateway's notices and parses the two specs that shape them: a timed schedule of codes
 * and the exchange lists of a depth coverage notice. notice_text() doubles as the table of known
 * codes, since the schedule parser refuses a code it has no text for. Both parsers cut their input
 * with split() and trim() and return a message instead of throwing when it is malformed.
 */
#include "simgw/notices.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>

namespace ostrel::simgw {

namespace {

constexpr double kMaxSeconds = 1e6;

std::string_view trim(std::string_view s) {
  while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
  while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
  return s;
}

// Empty pieces are kept: "a,,b" gives three and an empty string gives one, so the schedule parser
// refuses an empty text or a trailing comma.
std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  for (;;) {
    const auto at = s.find(sep);
    out.push_back(s.substr(0, at));
    // Has to come before the cut: npos + 1 wraps to 0, which would remove nothing and loop
    // forever.
    if (at == std::string_view::npos) return out;
    s.remove_prefix(at + 1);
  }
}

}  // namespace

std::optional<std::string> notice_text(int code, std::uint16_t port) {
  switch (code) {
    case notice_code::kConnectivityLost:
      return "Connectivity between IB and Trader Workstation has been lost.";
    case notice_code::kRestoredDataLost:
      return "Connectivity between IB and Trader Workstation has been restored - data lost.";
    case notice_code::kRestoredDataMaintained:
      return "Connectivity between IB and Trader Workstation has been restored - data maintained.";
    case notice_code::kSocketPortReset:
      return fmt::format(
          "TWS socket port has been reset and this connection is being dropped. Please reconnect "
          "on the new port - {}",
          port);
    case 2103:
      return "Market data farm connection is broken:usfarm";
    case 2104:
      return "Market data farm connection is OK:usfarm";
    case 2105:
      return "HMDS data farm connection is broken:ushmds";
    case 2106:
      return "HMDS data farm connection is OK:ushmds";
    case 2110:
      return "Connectivity between Trader Workstation and server is broken. It will be restored "
             "automatically.";
    case 2157:
      return "Sec-def data farm connection is broken:secdefil";
    case 2158:
      return "Sec-def data farm connection is OK:secdefnj";
    default:
      return std::nullopt;
  }
}

std::expected<std::vector<ScheduledNotice>, std::string> parse_notice_schedule(
    std::string_view text) {
  std::vector<ScheduledNotice> out;
  for (const auto item : split(text, ',')) {
    const auto at = item.find('@');
    const auto bad = [&](std::string_view why) {
      return std::unexpected(fmt::format("notice \"{}\": {}", item, why));
    };
    if (at == std::string_view::npos) return bad("expected CODE@SECONDS");
    const auto code_text = trim(item.substr(0, at));
    const auto seconds_text = trim(item.substr(at + 1));
    ScheduledNotice n;
    const auto code_end = code_text.data() + code_text.size();
    // from_chars stops at the first character it can't use and still succeeds, so "11x0" reads as
    // 11; only the end pointer shows the rest.
    if (const auto r = std::from_chars(code_text.data(), code_end, n.code);
        code_text.empty() || r.ec != std::errc() || r.ptr != code_end) {
      return bad("the code is not a number");
    }
    const auto seconds_end = seconds_text.data() + seconds_text.size();
    // from_chars also reads "nan" and "inf". The range test is negated as a whole because NaN
    // fails both comparisons, so it is refused too.
    if (const auto r = std::from_chars(seconds_text.data(), seconds_end, n.seconds);
        seconds_text.empty() || r.ec != std::errc() || r.ptr != seconds_end ||
        !(n.seconds >= 0 && n.seconds <= kMaxSeconds)) {
      return bad("the time is not a number of seconds up to a million");
    }
    if (!notice_text(n.code, 0)) return bad("no notice with that code");
    out.push_back(n);
  }
  // LinkFaults::schedule() waits for the notices in list order, so times must ascend; a stable
  // sort keeps notices with equal times as written.
  std::ranges::stable_sort(out, {}, &ScheduledNotice::seconds);
  return out;
}

// With "A;B||C" the result is "Exchanges - Depth: A; B; Need additional market data permissions -
// Depth: C; ": the empty middle list drops its heading, and each name keeps its "; ". An empty
// spec lists the venues with separators only between them.
std::expected<std::string, std::string> depth_coverage_notice(
    std::string_view spec, std::span<const std::string_view> venues) {
  std::string text = "Exchanges - Depth: ";
  if (spec.empty()) {
    bool first = true;
    for (const auto venue : venues) {
      if (!first) text += "; ";
      text += venue;
      first = false;
    }
    return text;
  }
  const auto parts = split(spec, '|');
  if (parts.size() > 3) return std::unexpected("coverage: at most DEPTH|TOP|MISSING");
  for (const char c : spec) {
    if (c < 0x20 || c > 0x7e) return std::unexpected("coverage: printable ASCII only");
  }
  static constexpr std::string_view kHeads[] = {
      "", "Top: ", "Need additional market data permissions - Depth: "};
  for (std::size_t k = 0; k < parts.size(); ++k) {
    std::string list;
    for (const auto item : split(parts[k], ';')) {
      const auto name = trim(item);
      if (!name.empty()) list.append(name).append("; ");
    }
    if (k > 0 && list.empty()) continue;
    text.append(kHeads[k]).append(list);
  }
  return text;
}

}  // namespace ostrel::simgw
