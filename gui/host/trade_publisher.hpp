#pragma once

#include <cstdint>
#include <memory>

#include "app_state.hpp"
#include "ibkr/trade_update.hpp"
#include "rt/channel.hpp"
#include "rt/watch.hpp"

#include <asio/awaitable.hpp>

namespace ostrel::gui {

// Forwards every trade print to the page as one "trade-update", at once and in arrival order,
// with the side that started it (judged against the book as the print arrives) and the volume of
// each side on the symbol's tape (which a reconnect keeps), and keeps it on that tape; notes it by
// price for the depth publisher.
// When the gateway refused the prints, the page gets "tape-ended" with its reason, also kept in
// the state for a page that loads later; the book goes on.
asio::awaitable<void> run_trade_publisher(AppHandle app, std::shared_ptr<AppState> state,
                                             std::uint64_t feed,
                                             rt::Receiver<ibkr::TradeUpdate> trades_rx,
                                             rt::WatchReceiver<bool> stop_rx);

}  // namespace ostrel::gui
