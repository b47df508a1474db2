#pragma once

#include <cstdint>

#include "app_state.hpp"
#include "ibkr/trade_update.hpp"
#include "rt/channel.hpp"
#include "rt/watch.hpp"

#include <asio/awaitable.hpp>

namespace ostrel::gui {

// Forwards every trade print to the page as one "trade-update", at once and in arrival order.
asio::awaitable<void> ibkr_trades_background(AppHandle app, std::uint64_t feed,
                                             rt::Receiver<ibkr::TradeUpdate> trades_rx,
                                             rt::WatchReceiver<bool> stop_rx);

}  // namespace ostrel::gui
