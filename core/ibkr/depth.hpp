#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <variant>

#include "book/depth_update.hpp"
#include "rt/channel.hpp"

namespace ostrel::ibkr {

class Client;

using DepthEvent = std::variant<book::DepthUpdate, book::DepthReset>;

// Asks for the SMART depth of a stock and returns the channel its updates arrive on. Never
// waits: a background task makes the request and feeds the channel, which closes when the
// request fails or the stream ends.
rt::Receiver<DepthEvent> subscribe_depth(std::shared_ptr<Client> client, std::string symbol,
                                         std::int32_t rows);

}  // namespace ostrel::ibkr
