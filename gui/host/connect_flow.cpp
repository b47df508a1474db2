#include "connect_flow.hpp"

#include "depth_publisher.hpp"
#include "ibkr/company_info.hpp"
#include "ibkr/connect.hpp"
#include "ibkr/depth.hpp"
#include "ibkr/trades.hpp"
#include "trade_publisher.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace ostrel::gui {

std::int32_t rows_for(std::int32_t ibkr_rows_option, std::uint64_t display_depth) {
  const auto depth_rows = static_cast<std::int32_t>(static_cast<std::uint32_t>(display_depth));
  return std::max(ibkr_rows_option, depth_rows);
}

namespace {

// Takes the handle out under its slot lock, aborts the task and waits for its end while still
// holding the slot, so nobody can store a new task there meanwhile.
asio::awaitable<void> stop_task(rt::Mutex<std::optional<rt::TaskHandle>>& slot) {
  auto guard = co_await slot.lock();
  std::optional<rt::TaskHandle> task = std::exchange(*guard, std::nullopt);
  if (task) {
    task->abort();
    co_await task->join();
  }
}

}  // namespace

asio::awaitable<void> disconnect_inner(std::shared_ptr<AppState> state) {
  {
    auto guard = co_await state->stop_tx.lock();
    std::optional<rt::WatchSender<bool>> stop_tx = std::exchange(*guard, std::nullopt);
    if (stop_tx) {
      stop_tx->send(true);
      stop_tx.reset();
    }
  }
  co_await stop_task(state->depth_task);
  co_await stop_task(state->trades_task);
  *co_await state->connected.lock() = false;
}

asio::awaitable<std::expected<void, std::string>> connect_inner(AppHandle app,
                                                                std::shared_ptr<AppState> state,
                                                                std::string symbol) {
  auto connect_guard = co_await state->connect_lock.lock();

  co_await disconnect_inner(state);
  state->depth_changed.store(false);

  book::DepthBook fresh_book(symbol);
  *co_await state->book.lock() = std::move(fresh_book);
  *co_await state->metrics.lock() = metrics::MetricsTracker();
  *co_await state->symbol.lock() = symbol;
  *co_await state->company_info.lock() = std::nullopt;

  auto connected = co_await ibkr::connect(state->args);
  if (!connected) co_return std::unexpected(fmt::format("IBKR connect failed: {}", connected.error().text));
  std::shared_ptr<ibkr::Client> client = std::move(*connected);

  if (auto info = co_await ibkr::fetch_company_info(client, symbol)) {
    CompanyInfoPayload payload{std::move(info->long_name), std::move(info->industry),
                               std::move(info->category)};
    *co_await state->company_info.lock() = payload;
    app.emit("company-info", to_json(payload));
  }

  const std::uint64_t depth = *co_await state->depth.lock();
  const std::int32_t rows = rows_for(state->args.ibkr_rows, depth);
  *co_await state->ibkr_rows.lock() = rows;

  auto depth_rx = ibkr::subscribe_depth(client, symbol, rows);
  auto trades_rx = ibkr::subscribe_trades(client, symbol);

  *co_await state->connected.lock() = true;

  ConnectionStatusPayload status;
  status.connected = true;
  status.symbol = symbol;
  status.ibkr_rows = rows;
  app.emit("connection-status", to_json(status));
  app.shell->set_title(kMainWindow, fmt::format("{} {}", symbol, kProductName));

  auto [stop_tx, stop_rx] = rt::make_watch(app.executor, false);
  auto trades_stop_rx = stop_rx.clone(app.executor);
  *co_await state->stop_tx.lock() = std::move(stop_tx);

  auto depth_task = rt::spawn(app.executor, [app, state, depth_rx = std::move(depth_rx),
                                             stop_rx = std::move(stop_rx)]() mutable {
    return ibkr_background(app, state, std::move(depth_rx), std::move(stop_rx));
  });
  *co_await state->depth_task.lock() = std::move(depth_task);

  auto trades_task = rt::spawn(app.executor, [app, trades_rx = std::move(trades_rx),
                                              stop_rx = std::move(trades_stop_rx)]() mutable {
    return ibkr_trades_background(app, std::move(trades_rx), std::move(stop_rx));
  });
  *co_await state->trades_task.lock() = std::move(trades_task);

  client.reset();
  co_return std::expected<void, std::string>();
}

}  // namespace ostrel::gui
