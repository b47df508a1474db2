#pragma once

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <string>

#include "ibkr/error.hpp"
#include "ibkr/wire/frame.hpp"

namespace ostrel::ibkr::detail {

struct HandshakeParams {
  std::string host;
  std::uint16_t port = 0;
  std::int32_t client_id = 0;
  std::string address;  // "host:port", for the texts
  std::chrono::milliseconds timeout{};
};

// Resolves and connects `socket`, says hello, starts the API and waits for nextValidId, all
// raced against one timer: when it fires first, it cancels the resolver and closes the socket,
// which ends whatever step is waiting, and the failure says so. Frames read go through `frames`,
// which the connection's reader goes on with. Returns the negotiated server version; on failure
// the socket is closed.
asio::awaitable<std::expected<int, Error>> handshake(asio::ip::tcp::socket& socket,
                                                     wire::FrameReader& frames,
                                                     HandshakeParams params);

// "10 s", or "250 ms" for bounds that are not whole seconds (tests use short ones).
std::string duration_text(std::chrono::milliseconds d);

}  // namespace ostrel::ibkr::detail
