#include "ibkr/trades.hpp"

#include <fmt/format.h>

#include <asio/experimental/awaitable_operators.hpp>
#include <cmath>
#include <utility>

#include "ibkr/client.hpp"
#include "ibkr/depth_mapping.hpp"
#include "ibkr/relay.hpp"
#include "ibkr/wire/contract.hpp"
#include "logging/logging.hpp"
#include "logging/printable.hpp"
#include "logging/warn_limiter.hpp"
#include "rt/task.hpp"

namespace ostrel::ibkr {

namespace {

using namespace asio::experimental::awaitable_operators;

constexpr std::size_t kChannelCapacity = 1000;

asio::awaitable<void> run_trades(std::shared_ptr<Client> client, wire::Contract contract,
                                 std::string symbol, rt::Sender<TradeUpdate> tx) {
  auto& log = logging::ibkr();
  // The refusal window ends at once when the page side lets go.
  auto request = client->trade_ticks(std::move(contract));
  auto let_go = tx.wait_receiver_gone();
  auto first = co_await (std::move(request) || std::move(let_go));
  if (first.index() == 1) {
    log.debug("Trade receiver dropped for {}", symbol);
    co_return;
  }
  auto subscription = std::move(std::get<0>(first));
  if (!subscription) {
    const Error& error = subscription.error();
    log.error("Failed to subscribe to trades for {}: {}", symbol, error.text);
    // Asking again would not help: the tape says why it stays empty.
    if (error.kind == Error::Kind::Refused) {
      tx.end(fmt::format("Failed to subscribe to trades for {}: {}", symbol, error.text));
    }
    co_return;
  }
  log.info("Trade tick subscription active for {}", symbol);

  // A print the tape cannot show is named once, then counted.
  logging::WarnLimiter dropped;
  // The gateway picks how often it repeats an error: each code named once, then counted.
  logging::WarnLimiterSet errors;
  std::string refusal;
  auto to_update = [&](TickItem& item) -> std::optional<TradeUpdate> {
    if (auto* print = std::get_if<TickPrint>(&item)) {
      if (const auto fault = unshowable(*print)) {
        dropped.warn(log, [&] {
          return fmt::format(
              "Dropped a trade print for {} whose {}: price {}, size {}, time {}, "
              "exchange \"{}\"",
              symbol, *fault, print->price, print->size, utc_time_of_day(print->time),
              logging::printable(print->exchange));
        });
        return std::nullopt;
      }
      return to_trade_update(std::move(*print));
    }
    const auto& error = std::get<GatewayError>(item);
    if (is_refusal_code(error.code)) {
      refusal = fmt::format("Trades for {} refused: {}", symbol, describe(error.code, error.text));
      log.error("{}", refusal);
    } else {
      errors.of(error.code).warn(log, [&] {
        return fmt::format("Trade tick error for {}: {}", symbol, describe(error.code, error.text));
      });
    }
    return std::nullopt;
  };
  // Prints can be minutes apart: a stopped feed lets go without waiting for one.
  const auto end = co_await relay(*subscription, tx, to_update, is_refusal<TickItem>);
  if (end == RelayEnd::ReceiverGone) log.debug("Trade receiver dropped for {}", symbol);
  // Nothing to cancel: the gateway has dropped the request itself.
  if (end == RelayEnd::Refused) subscription->forget();
  dropped.flush();
  errors.flush();
  // Let go by the viewer (another symbol, a disconnect): the user's doing, not a fault.
  if (end == RelayEnd::ReceiverGone) {
    log.info("Trade tick stream ended for {}", symbol);
  } else {
    log.warn("Trade tick stream ended for {}", symbol);
  }
  if (end == RelayEnd::Refused) tx.end(std::move(refusal));
}

}  // namespace

std::optional<std::string_view> unshowable(const TickPrint& print) {
  if (!std::isfinite(print.price)) return "price is not a finite number";
  if (!std::isfinite(print.size)) return "size is not a finite number";
  if (print.size < 0) return "size is negative";
  return std::nullopt;
}

std::string utc_time_of_day(std::int64_t unix_seconds) {
  constexpr std::int64_t kDay = 86400;
  const std::int64_t of_day = ((unix_seconds % kDay) + kDay) % kDay;
  return fmt::format("{:02}:{:02}:{:02}", of_day / 3600, of_day / 60 % 60, of_day % 60);
}

TradeUpdate to_trade_update(TickPrint print) {
  return TradeUpdate{.time = utc_time_of_day(print.time),
                     .price = print.price,
                     .size = to_whole_size(print.size),
                     .exchange = std::move(print.exchange),
                     .unix_time = print.time};
}

rt::Receiver<TradeUpdate> subscribe_trades(std::shared_ptr<Client> client, std::string symbol) {
  auto contract = wire::stock_contract(symbol);
  const auto ex = client->executor();
  auto [tx, rx] = rt::make_channel<TradeUpdate>(ex, kChannelCapacity);
  logging::ibkr().info("Subscribing to tick-by-tick trades for {}", symbol);
  rt::spawn(ex, [client = std::move(client), contract = std::move(contract),
                 symbol = std::move(symbol), tx = std::move(tx)]() mutable {
    return run_trades(std::move(client), std::move(contract), std::move(symbol), std::move(tx));
  });
  return std::move(rx);
}

}  // namespace ostrel::ibkr
