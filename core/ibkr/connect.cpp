/*
 * Opens a gateway client, moving on to the next client id when the current one appears to be
 * taken. Both public overloads hand copies of their settings to a single coroutine, which makes
 * one connection attempt at a time. It returns the first client that connects, or the error of the
 * last attempt made. An error that does not point to an occupied id ends the loop at once.
 */
#include "ibkr/connect.hpp"

#include <fmt/format.h>

#include <asio/this_coro.hpp>
#include <limits>
#include <string>
#include <utility>

#include "logging/logging.hpp"

namespace ostrel::ibkr {

namespace {

// Counts the first try too: starting from id 7, the last one tried is 16.
constexpr int kAttempts = 10;

// A coroutine starts only when awaited; taking its inputs by value keeps a caller's temporary
// record from dangling by then.
asio::awaitable<std::expected<std::shared_ptr<Client>, Error>> connect_from(std::string host,
                                                                            std::uint16_t port,
                                                                            std::int32_t first_id,
                                                                            ClientOptions options) {
  const std::string address = fmt::format("{}:{}", host, port);
  // The client is bound to the executor of whichever coroutine awaits this one.
  auto ex = co_await asio::this_coro::executor;
  auto& log = logging::ibkr();

  bool closed_once = false;
  for (int attempt = 0;; ++attempt) {
    const std::int32_t id = first_id + attempt;
    const std::string retry =
        attempt == 0 ? std::string() : fmt::format(", retry {}/{}", attempt + 1, kAttempts);
    log.info("Connecting to IBKR at {} (client_id={}{})", address, id, retry);
    auto client = co_await Client::connect(ex, host, port, id, options);
    if (client) {
      if (attempt > 0) {
        log.warn("Connected with alternate client_id={} (original {} was in use)", id, first_id);
      } else {
        log.info("Connected to IBKR at {}", address);
      }
      co_return client;
    }
    // No wrap-around past the largest id: the gateway would read it as a negative one.
    const Error::Kind kind = client.error().kind;
    // A gateway that closes during the handshake may be rejecting the id, so the first such close
    // moves on to the next id. A second one, even with other failures in between, is returned to
    // the caller.
    const bool in_use = kind == Error::Kind::ClientIdInUse ||
                        (kind == Error::Kind::ClosedInHandshake && !closed_once);
    if (attempt + 1 >= kAttempts || id == std::numeric_limits<std::int32_t>::max() || !in_use) {
      co_return client;
    }
    closed_once = closed_once || kind == Error::Kind::ClosedInHandshake;
    log.warn("Client ID {} in use, trying {}", id, id + 1);
  }
}

}  // namespace

asio::awaitable<std::expected<std::shared_ptr<Client>, Error>> connect(const config::Args& args) {
  return connect_from(args.host, args.port, args.client_id, ClientOptions{});
}

asio::awaitable<std::expected<std::shared_ptr<Client>, Error>> connect(const config::Args& args,
                                                                       ClientOptions options) {
  return connect_from(args.host, args.port, args.client_id, options);
}

}  // namespace ostrel::ibkr
