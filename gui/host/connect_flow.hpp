#pragma once

#include "app_state.hpp"

#include <asio/awaitable.hpp>

#include <expected>
#include <memory>
#include <string>

namespace ostrel::gui {

// Stops the running feed, opens a new gateway connection for the symbol (used exactly as passed),
// starts both streams and both publishers, and tells the page. Connects never overlap.
asio::awaitable<std::expected<void, std::string>> connect_inner(AppHandle app,
                                                                std::shared_ptr<AppState> state,
                                                                std::string symbol);

// Stops the running feed's publishers and marks the state disconnected. Cannot fail.
asio::awaitable<void> disconnect_inner(std::shared_ptr<AppState> state);

// The depth rows to request: the larger of the option and the display depth's low 32 bits, both
// taken as signed 32-bit numbers.
std::int32_t rows_for(std::int32_t ibkr_rows_option, std::uint64_t display_depth);

}  // namespace ostrel::gui
