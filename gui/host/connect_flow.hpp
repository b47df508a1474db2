#pragma once

#include "app_state.hpp"

#include <asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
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

// The running feed `feed` ended without the user: its depth stream failed or the connection was
// lost. Stops its prints and shows the reason; with `retry` (and while the user has not acted
// since), reconnects to the same symbol after `first_delay`, then after doubling delays of at
// most 30 s, until a connect succeeds.
asio::awaitable<void> feed_lost(AppHandle app, std::shared_ptr<AppState> state, std::uint64_t feed,
                                std::uint64_t generation, std::string reason, bool retry,
                                std::chrono::seconds first_delay = std::chrono::seconds(1));

// Shows a changed state of the running feed `feed` (offline, or back to connected); nothing when
// another feed runs by now.
asio::awaitable<void> feed_state(AppHandle app, std::shared_ptr<AppState> state, std::uint64_t feed,
                                 FeedState now);

// The depth rows to request: the larger of the option and the display depth's low 32 bits, both
// taken as signed 32-bit numbers.
std::int32_t rows_for(std::int32_t ibkr_rows_option, std::uint64_t display_depth);

}  // namespace ostrel::gui
