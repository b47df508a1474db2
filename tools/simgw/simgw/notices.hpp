#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

// The gateway's connection-level notices (error messages with id -1) and the text of the depth
// notice 2152.
namespace ostrel::simgw {

// Link states the notices announce.
namespace notice_code {
inline constexpr int kConnectivityLost = 1100;
inline constexpr int kRestoredDataLost = 1101;
inline constexpr int kRestoredDataMaintained = 1102;
inline constexpr int kSocketPortReset = 1300;
}  // namespace notice_code

// A notice sent `seconds` after the API has started on a connection.
struct ScheduledNotice {
  int code = 0;
  double seconds = 0.0;

  bool operator==(const ScheduledNotice&) const = default;
};

// "CODE@SECONDS[,CODE@SECONDS...]", sorted by time; an error text for a malformed item or a code
// without a text.
std::expected<std::vector<ScheduledNotice>, std::string> parse_notice_schedule(
    std::string_view text);

// The gateway's text for a scheduled notice code; nullopt for a code it has none for. 1300 names
// the port to reconnect on.
std::optional<std::string> notice_text(int code, std::uint16_t port);

// The 2152 text for "DEPTH|TOP|MISSING", each a list of exchanges separated by ';', e.g.
// "IEX;ARCA|AMEX|NSDQ" gives "Exchanges - Depth: IEX; ARCA; Top: AMEX; Need additional market
// data permissions - Depth: NSDQ; ". An empty spec lists `venues` as depth exchanges. An error
// text for more than three parts or characters outside printable ASCII.
std::expected<std::string, std::string> depth_coverage_notice(
    std::string_view spec, std::span<const std::string_view> venues);

}  // namespace ostrel::simgw
