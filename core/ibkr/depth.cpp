#include "ibkr/depth.hpp"

#include <fmt/format.h>

#include <asio/experimental/awaitable_operators.hpp>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "ibkr/client.hpp"
#include "ibkr/relay.hpp"
#include "ibkr/wire/contract.hpp"
#include "ibkr/wire/message_ids.hpp"
#include "logging/logging.hpp"
#include "logging/warn_limiter.hpp"
#include "rt/task.hpp"

namespace ostrel::ibkr {

namespace {

using namespace asio::experimental::awaitable_operators;

constexpr std::size_t kChannelCapacity = 1000;
constexpr int kDepthReset = wire::kDepthResetCode;

asio::awaitable<void> run_depth(std::shared_ptr<Client> client, wire::Contract contract,
                                std::string symbol, rt::Sender<DepthEvent> tx, std::int32_t rows) {
  auto& log = logging::ibkr();
  // The refusal window ends at once when the page side lets go.
  auto request = client->market_depth(std::move(contract), rows, true);
  auto let_go = tx.wait_receiver_gone();
  auto first = co_await (std::move(request) || std::move(let_go));
  if (first.index() == 1) {
    log.debug("Depth receiver dropped for {}", symbol);
    co_return;
  }
  auto subscription = std::move(std::get<0>(first));
  if (!subscription) {
    const Error& error = subscription.error();
    log.error("Failed to subscribe to market depth for {}: {}", symbol, error.text);
    // Named first: g++ 12 frees a temporary inside co_await twice.
    DepthEnd end{fmt::format("Failed to subscribe to market depth for {}: {}", symbol, error.text),
                 error.kind != Error::Kind::Refused, error.code};
    co_await tx.send(std::move(end));
    co_return;
  }
  log.info("Market depth subscription active for {}", symbol);

  // A gateway that keeps resetting its book must not flood the log.
  logging::WarnLimiter resets;
  // Whatever a gateway repeats is named once per code, then counted: notices, errors, and the
  // coverage notice (at INFO).
  logging::WarnLimiterSet notices;
  logging::WarnLimiter coverage_lines(spdlog::level::info);
  // What the publisher gets for a buffered item; nothing for the ones only logged here.
  auto to_event = [&](DepthItem& item) -> std::optional<DepthEvent> {
    if (auto* update = std::get_if<book::DepthUpdate>(&item)) return std::move(*update);
    // The publisher reports it, next to the rows the book itself refuses.
    if (auto* ignored = std::get_if<book::IgnoredDepthRow>(&item)) return std::move(*ignored);
    if (auto* notice = std::get_if<Notice>(&item)) {
      if (is_connectivity_code(notice->code)) {
        // Logged by the connection already.
        return ConnectivityNotice{notice->code, std::move(notice->text)};
      }
      if (notice->code == kVenueCoverageNotice) {
        if (auto coverage = parse_venue_coverage(notice->text)) {
          coverage_lines.warn(log, [&] {
            return fmt::format(
                "Venue coverage for {}: {} with depth, {} top only, {} without permission",
                symbol, coverage->depth.size(), coverage->top.size(), coverage->missing.size());
          });
          return std::move(*coverage);
        }
      }
      notices.of(notice->code).warn(log, [&] {
        return fmt::format("Depth notice for {}: {}", symbol, describe(notice->code, notice->text));
      });
      return std::nullopt;
    }
    const auto& error = std::get<GatewayError>(item);
    if (is_refusal_code(error.code)) {
      // Late, but a refusal all the same: the gateway sends nothing more for this request.
      auto reason =
          fmt::format("Market depth for {} refused: {}", symbol, describe(error.code, error.text));
      log.error("{}", reason);
      return DepthEnd{std::move(reason), false, error.code};
    }
    if (error.code != kDepthReset) {
      notices.of(error.code).warn(log, [&] {
        return fmt::format("Depth error for {}: {}", symbol, describe(error.code, error.text));
      });
      return std::nullopt;
    }
    resets.warn(log, [&] {
      return fmt::format("Depth error for {}: {}", symbol, describe(error.code, error.text));
    });
    // The gateway dropped its book: the rows that follow build a new one.
    return book::DepthReset{};
  };
  const auto end = co_await relay(*subscription, tx, to_event, is_refusal<DepthItem>);
  if (end == RelayEnd::ReceiverGone) log.debug("Depth receiver dropped for {}", symbol);
  // Nothing to cancel: the gateway has dropped the request itself.
  if (end == RelayEnd::Refused) subscription->forget();
  resets.flush();
  notices.flush();
  coverage_lines.flush();
  // Let go by the viewer (another symbol, a disconnect): the user's doing, not a fault.
  if (end == RelayEnd::ReceiverGone) {
    log.info("Market depth stream ended for {}", symbol);
  } else {
    log.warn("Market depth stream ended for {}", symbol);
  }
  if (end != RelayEnd::Refused && !subscription->end_reason().empty()) {
    DepthEnd end{subscription->end_reason(), true};
    co_await tx.send(std::move(end));
  }
}

}  // namespace

rt::Receiver<DepthEvent> subscribe_depth(std::shared_ptr<Client> client, std::string symbol,
                                         std::int32_t rows) {
  return request_depth(std::move(client), std::move(symbol), rows).events;
}

DepthRequest request_depth(std::shared_ptr<Client> client, std::string symbol, std::int32_t rows) {
  auto contract = wire::stock_contract(symbol);
  const auto ex = client->executor();
  auto [tx, rx] = rt::make_channel<DepthEvent>(ex, kChannelCapacity);
  logging::ibkr().info("Subscribing to market depth for {} ({} rows, smart_depth=true)", symbol,
                       rows);
  auto task = rt::spawn(ex, [client = std::move(client), contract = std::move(contract),
                            symbol = std::move(symbol), tx = std::move(tx), rows]() mutable {
    return run_depth(std::move(client), std::move(contract), std::move(symbol), std::move(tx),
                     rows);
  });
  return DepthRequest{std::move(rx), std::move(task)};
}

}  // namespace ostrel::ibkr
