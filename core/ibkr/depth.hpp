#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <variant>

#include "book/depth_update.hpp"
#include "ibkr/venue_coverage.hpp"
#include "rt/channel.hpp"
#include "rt/task.hpp"

namespace ostrel::ibkr {

class Client;

// The gateway lost or regained its link to the server (1100, 1101, 1102).
struct ConnectivityNotice {
  int code = 0;
  std::string text;

  bool operator==(const ConnectivityNotice&) const = default;
};

// The stream is over: the last event on the channel. `retry` tells a lost connection (asking
// again may work) from a refusal by the gateway (it will not).
struct DepthEnd {
  std::string reason;
  bool retry = false;
  // The gateway's error code of a refusal; 0 for any other end.
  int code = 0;

  bool operator==(const DepthEnd&) const = default;
};

// What the depth publisher receives: a row to apply, a reset of the whole book, a depth message
// that could not be a row (to be reported, never applied), a change of the gateway's
// connectivity, the venues the book covers, and at last the end of the stream.
using DepthEvent = std::variant<book::DepthUpdate, book::DepthReset, book::IgnoredDepthRow,
                                ConnectivityNotice, VenueCoverage, DepthEnd>;

// Asks for the SMART depth of a stock and returns the channel its updates arrive on. Never
// waits: a background task makes the request and feeds the channel; when the request fails or
// the stream ends, a DepthEnd is sent and the channel closes.
rt::Receiver<DepthEvent> subscribe_depth(std::shared_ptr<Client> client, std::string symbol,
                                         std::int32_t rows);

// The same, with the task that relays the request: once the receiver is dropped and the task has
// ended, the request is cancelled at the gateway, so a new one on the same connection never runs
// beside it.
struct DepthRequest {
  rt::Receiver<DepthEvent> events;
  rt::TaskHandle task;
};
DepthRequest request_depth(std::shared_ptr<Client> client, std::string symbol, std::int32_t rows);

}  // namespace ostrel::ibkr
