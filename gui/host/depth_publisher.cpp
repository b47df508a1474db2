#include "depth_publisher.hpp"

#include "config/logging.hpp"
#include "rt/interval.hpp"

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/this_coro.hpp>

#include <type_traits>

namespace ostrel::gui {

using namespace asio::experimental::awaitable_operators;

asio::awaitable<DepthUpdatePayload> snapshot_depth(AppState& state, std::uint64_t depth) {
  DepthUpdatePayload p;
  {
    auto book = co_await state.book.lock();
    p.bids = book::aggregate(book->bids, depth, true);
    p.asks = book::aggregate(book->asks, depth, false);
    p.best_bid = book->best_bid();
    p.best_ask = book->best_ask();
    if (p.best_bid && p.best_ask) p.spread = *p.best_ask - *p.best_bid;
    p.update_count = book->update_count;
  }
  {
    auto metrics = co_await state.metrics.lock();
    const auto f = metrics->update(p.bids, p.asks, p.best_bid);
    p.pressure = f.pressure;
    p.pressure_z = f.pressure_z;
    p.cumulative_delta = f.cumulative_delta;
    p.upticks = f.upticks;
    p.downticks = f.downticks;
  }
  co_return p;
}

namespace {

asio::awaitable<void> end_of_stream(const AppHandle& app, AppState& state) {
  logging::gui().info("IBKR depth stream ended");
  *co_await state.connected.lock() = false;
  ConnectionStatusPayload status;
  status.connected = false;
  status.symbol = *co_await state.symbol.lock();
  status.ibkr_rows = *co_await state.ibkr_rows.lock();
  app.emit("connection-status", to_json(status));
}

}  // namespace

asio::awaitable<void> ibkr_background(AppHandle app, std::shared_ptr<AppState> state,
                                      rt::Receiver<ibkr::DepthEvent> depth_rx,
                                      rt::WatchReceiver<bool> stop_rx) {
  rt::Interval interval(co_await asio::this_coro::executor, kEmitPeriod);
  bool dirty = false;
  // A stop sender dropped without a stop (never done by the flow) must not spin the loop.
  bool stop_open = true;

  for (;;) {
    // Sources are polled in priority order, so a value that is ready is never lost to a wait.
    if (stop_open && stop_rx.poll_changed()) {
      if (stop_rx.borrow()) {
        logging::gui().info("IBKR background task shutting down");
        co_return;
      }
      stop_open = stop_rx.sender_alive();
      continue;
    }

    std::optional<ibkr::DepthEvent> event;
    const auto received = depth_rx.try_receive(event);
    if (received == rt::TryReceive::Value) {
      {
        auto book = co_await state->book.lock();
        std::visit([&](auto&& e) { book->apply(std::move(e)); }, std::move(*event));
      }
      dirty = true;
      continue;
    }
    if (received == rt::TryReceive::Closed) {
      co_await end_of_stream(app, *state);
      co_return;
    }

    if (interval.due()) {
      interval.take();
      const bool depth_changed = state->depth_changed.exchange(false);
      if (!depth_changed && !dirty) continue;
      const std::uint64_t depth = *co_await state->depth.lock();
      const auto payload = co_await snapshot_depth(*state, depth);
      app.emit("depth-update", to_json(payload));
      dirty = false;
      continue;
    }

    if (stop_open) {
      co_await (stop_rx.wait() || depth_rx.wait() || interval.wait());
    } else {
      co_await (depth_rx.wait() || interval.wait());
    }
  }
}

}  // namespace ostrel::gui
