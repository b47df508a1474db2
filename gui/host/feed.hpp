#pragma once

#include "payloads.hpp"

#include <asio/awaitable.hpp>

#include <cstdint>
#include <functional>
#include <string>

namespace ostrel::gui {

// What the connect flow and a feed's publishers share: which feed a publisher serves, and how
// its depth stream stopped. The publishers report; the flow alone decides what follows.

// Which feed a publisher serves: its number (events of other feeds never reach the page), the
// user's generation it was started in, and its symbol.
struct FeedContext {
  std::uint64_t feed = 0;
  std::uint64_t generation = 0;
  std::string symbol;
};

// Why a feed's depth publisher returned.
struct FeedEnd {
  enum class Kind {
    Stopped,   // the flow stopped it
    Lost,      // the connection went
    Refused,   // the gateway ended the depth stream with a reason
    Closed,    // the stream closed without a word
    DataLost,  // the gateway's link came back but its subscriptions are gone
  };
  Kind kind = Kind::Stopped;
  std::string reason;

  bool operator==(const FeedEnd&) const = default;
};

// A change of the gateway's link while the feed runs: offline on 1100, connected again on
// 1101/1102.
using LinkChanged = std::function<asio::awaitable<void>(FeedState)>;

}  // namespace ostrel::gui
