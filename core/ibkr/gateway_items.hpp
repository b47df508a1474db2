#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "book/depth_update.hpp"
#include "ibkr/wire/message_ids.hpp"

namespace ostrel::ibkr {

// What the gateway sends on a stream, and the codes that say what its errors mean.

// An error message the gateway sent for a request.
struct GatewayError {
  int code = 0;
  std::string text;

  bool operator==(const GatewayError&) const = default;
};

// A depth warning (codes 2100 to 2199), told apart from errors on the depth stream only.
struct Notice {
  int code = 0;
  std::string text;

  bool operator==(const Notice&) const = default;
};

// One tick-by-tick "Last"/"AllLast" print, as the gateway sent it.
struct TickPrint {
  std::int64_t time = 0;  // Unix seconds
  double price = 0.0;
  double size = 0.0;  // NaN when unset
  std::string exchange;

  bool operator==(const TickPrint&) const = default;
};

using DepthItem = std::variant<book::DepthUpdate, Notice, GatewayError, book::IgnoredDepthRow>;
using TickItem = std::variant<TickPrint, GatewayError>;

// "[317] Market depth data has been RESET..."
std::string describe(int code, std::string_view text);

inline bool is_notice_code(int code) { return code >= 2100 && code <= 2199; }

// The gateway lost its link to the server (1100), regained it with the market data subscriptions
// lost (1101) or kept (1102).
inline constexpr int kConnectivityLost = 1100;
inline constexpr int kConnectivityRestoredDataLost = 1101;
inline constexpr int kConnectivityRestored = 1102;
inline bool is_connectivity_code(int code) { return code >= 1100 && code <= 1102; }

// An error for a request that means the gateway will send nothing more for it (no permission,
// unknown contract, too many requests...): anything but the warnings that come ahead of or along
// with the data (notices, a depth reset, delayed data instead of live).
inline constexpr int kDelayedDataCode = 10167;
inline bool is_refusal_code(int code) {
  return !is_notice_code(code) && code != wire::kDepthResetCode && code != kDelayedDataCode;
}

// Whether a stream's item (a depth or a tick item) is a refusal: what ends a relay.
template <class Item>
bool is_refusal(const Item& item) {
  const auto* error = std::get_if<GatewayError>(&item);
  return error != nullptr && is_refusal_code(error->code);
}

}  // namespace ostrel::ibkr
