#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "ibkr/gateway_items.hpp"
#include "ibkr/trade_update.hpp"
#include "rt/channel.hpp"

namespace ostrel::ibkr {

class Client;

// Asks for the tick-by-tick trade prints ("AllLast") of a stock and returns the channel they
// arrive on. Never waits; the channel closes when the request fails or the stream ends, with the
// gateway's reason as its end reason when the gateway refused the request.
rt::Receiver<TradeUpdate> subscribe_trades(std::shared_ptr<Client> client, std::string symbol);

// "HH:MM:SS" of a Unix time in UTC, whatever the local time zone.
std::string utc_time_of_day(std::int64_t unix_seconds);

// Why the tape cannot show a print: its price or its size is not a finite number. nullopt for a
// print to show.
std::optional<std::string_view> unshowable(const TickPrint& print);

TradeUpdate to_trade_update(TickPrint print);

}  // namespace ostrel::ibkr
