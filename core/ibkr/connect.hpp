#pragma once

#include <asio/awaitable.hpp>
#include <expected>
#include <memory>

#include "config/args.hpp"
#include "ibkr/client.hpp"
#include "ibkr/error.hpp"

namespace ostrel::ibkr {

// Connects to the gateway at args.host:args.port, trying client_id and up to nine ids after it
// while the gateway reports the id in use. Stateless: every call starts at args.client_id.
asio::awaitable<std::expected<std::shared_ptr<Client>, Error>> connect(const config::Args& args);

// Same, with the client's time bounds and buffer sizes set (tests).
asio::awaitable<std::expected<std::shared_ptr<Client>, Error>> connect(const config::Args& args,
                                                                       ClientOptions options);

}  // namespace ostrel::ibkr
