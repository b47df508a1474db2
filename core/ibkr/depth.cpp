#include "ibkr/depth.hpp"

#include <utility>

#include "config/logging.hpp"
#include "ibkr/client.hpp"
#include "ibkr/wire/contract.hpp"
#include "rt/task.hpp"

#include <asio/experimental/awaitable_operators.hpp>

namespace ostrel::ibkr {

namespace {

using namespace asio::experimental::awaitable_operators;

constexpr std::size_t kChannelCapacity = 1000;
constexpr int kDepthReset = 317;

asio::awaitable<void> run_depth(std::shared_ptr<Client> client, wire::Contract contract,
                                std::string symbol, rt::Sender<DepthEvent> tx, std::int32_t rows) {
  auto& log = logging::ibkr();
  auto subscription = co_await client->market_depth(std::move(contract), rows, true);
  if (!subscription) {
    log.error("Failed to subscribe to market depth for {}: {}", symbol, subscription.error().text);
    co_return;
  }
  log.info("Market depth subscription active for {}", symbol);

  auto forward = [&](DepthEvent event) -> asio::awaitable<bool> {
    if (co_await tx.send(std::move(event))) co_return true;
    log.debug("Depth receiver dropped for {}", symbol);
    co_return false;
  };
  for (;;) {
    // A quiet market must not keep a stopped feed's connection open: while nothing arrives,
    // also watch for the page side letting go.
    if (!subscription->ready()) {
      if (!tx.receiver_alive()) {
        log.debug("Depth receiver dropped for {}", symbol);
        break;
      }
      co_await (subscription->wait() || tx.wait());
      continue;
    }
    auto item = co_await subscription->next();
    if (!item) break;
    if (auto* update = std::get_if<book::DepthUpdate>(&*item)) {
      if (!co_await forward(std::move(*update))) break;
    } else if (auto* notice = std::get_if<Notice>(&*item)) {
      log.warn("Depth notice for {}: {}", symbol, describe(notice->code, notice->text));
    } else {
      const auto& error = std::get<GatewayError>(*item);
      log.warn("Depth error for {}: {}", symbol, describe(error.code, error.text));
      // The gateway dropped its book: the rows that follow build a new one.
      if (error.code == kDepthReset && !co_await forward(book::DepthReset{})) break;
    }
  }
  log.warn("Market depth stream ended for {}", symbol);
}

}  // namespace

rt::Receiver<DepthEvent> subscribe_depth(std::shared_ptr<Client> client, std::string symbol,
                                         std::int32_t rows) {
  auto contract = wire::stock_contract(symbol);
  const auto ex = client->executor();
  auto [tx, rx] = rt::make_channel<DepthEvent>(ex, kChannelCapacity);
  logging::ibkr().info("Subscribing to market depth for {} ({} rows, smart_depth=true)", symbol,
                       rows);
  rt::spawn(ex, [client = std::move(client), contract = std::move(contract),
                 symbol = std::move(symbol), tx = std::move(tx), rows]() mutable {
    return run_depth(std::move(client), std::move(contract), std::move(symbol), std::move(tx),
                     rows);
  });
  return std::move(rx);
}

}  // namespace ostrel::ibkr
