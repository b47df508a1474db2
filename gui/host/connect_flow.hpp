#pragma once

#include "app_state.hpp"
#include "depth_source.hpp"
#include "feed.hpp"
#include "ibkr/depth.hpp"
#include "rt/channel.hpp"
#include "rt/interval.hpp"
#include "rt/watch.hpp"

#include <asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>

namespace ostrel::gui {

// A connect the user asked for: stops the running feed (and any reconnect waiting), opens a new
// gateway connection for the symbol (used exactly as passed), starts both streams and both
// publishers, and tells the page. Connects never overlap. A failure is also shown on the page as
// the reason of the disconnected state.
asio::awaitable<std::expected<void, std::string>> connect_inner(AppHandle app,
                                                                std::shared_ptr<AppState> state,
                                                                std::string symbol);

// The user's disconnect: stops the feed and any reconnect, and tells the page.
asio::awaitable<void> disconnect_feed(AppHandle app, std::shared_ptr<AppState> state);

// The depth side of a running feed, as the flow spawns it: the depth publisher, then what its
// end calls for. Link changes it reports are shown while the feed is still the one running.
asio::awaitable<void> run_feed(AppHandle app, std::shared_ptr<AppState> state, FeedContext feed,
                               DepthSource depth_source, rt::WatchReceiver<bool> stop_rx,
                               std::shared_ptr<rt::TickClock> clock = nullptr);

// What follows a feed whose depth stream stopped without the user: the state shown and, when
// the flow tries again, after how long (before the reconnect pace has its say). Nothing for a
// feed the flow stopped itself. Once the user has acted, nothing is retried.
struct AfterFeedEnd {
  FeedState shown = FeedState::Disconnected;
  std::optional<std::chrono::seconds> retry_after;

  bool operator==(const AfterFeedEnd&) const = default;
};
std::optional<AfterFeedEnd> after_feed_end(FeedEnd::Kind kind, bool user_acted);

}  // namespace ostrel::gui
