#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <vector>

#include "ibkr/connection.hpp"
#include "ibkr/error.hpp"
#include "ibkr/subscription.hpp"
#include "ibkr/wire/contract.hpp"
#include "ibkr/wire/messages.hpp"

namespace ostrel::ibkr {

// One connection to TWS / IB Gateway, shared by the tasks that use it. Requests may come from any
// task at once. The connection closes when the last std::shared_ptr to the client is released;
// every subscription then ends and every pending request fails.
class Client {
 public:
  // Resolves and connects, performs the handshake and starts the API for `client_id`; the client
  // is returned once the gateway is ready for requests. `ex` is the task runtime's executor: the
  // connection and the tasks started for it run there.
  static asio::awaitable<std::expected<std::shared_ptr<Client>, Error>> connect(
      asio::any_io_executor ex, std::string host, std::uint16_t port, std::int32_t client_id,
      ClientOptions options = {});

  Client(asio::any_io_executor ex, std::shared_ptr<detail::Connection> connection);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  int server_version() const;
  std::int32_t client_id() const;
  // "host:port" as given.
  const std::string& address() const;
  bool connected() const;
  asio::any_io_executor executor() const { return executor_; }

  // Every record for the contract, in arrival order, once the end marker arrives. Fails on an
  // error or any other message for the request, the loss of the connection or the time bound.
  asio::awaitable<std::expected<std::vector<wire::ContractData>, Error>> contract_details(
      wire::Contract contract);

  // reqMktDepth. Fails before sending when the gateway is too old, and when the gateway refuses
  // the request at once (its error is then the failure, not a stream item).
  asio::awaitable<std::expected<DepthSubscription, Error>> market_depth(wire::Contract contract,
                                                                        int rows, bool smart_depth);

  // reqTickByTickData "AllLast", no history, sizes kept.
  asio::awaitable<std::expected<TickSubscription, Error>> trade_ticks(wire::Contract contract);

 private:
  asio::any_io_executor executor_;
  std::shared_ptr<detail::Connection> connection_;
};

}  // namespace ostrel::ibkr
