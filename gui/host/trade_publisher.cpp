/*
 * Takes trades from a channel, adds each to the shared state and emits it to the page, until it is
 * told to stop or the channel ends. Each pass polls the stop signal, then the channel, and sleeps
 * only when both had nothing.
 */
#include "trade_publisher.hpp"

#include "page_events.hpp"

#include <asio/experimental/awaitable_operators.hpp>

#include <cstdint>
#include <optional>

namespace ostrel::gui {

using namespace asio::experimental::awaitable_operators;

namespace {

// Judged against the quote in effect as the print arrives.
std::string tape_print(AppState& state, ibkr::TradeUpdate trade) {
  const std::optional<double> bid = state.book.best_bid();
  const std::optional<double> ask = state.book.best_ask();
  return to_json(state.tape.add(std::move(trade), bid, ask));
}

}  // namespace

asio::awaitable<void> run_trade_publisher(AppHandle app, std::shared_ptr<AppState> state,
                                             std::uint64_t feed,
                                             rt::Receiver<ibkr::TradeUpdate> trades_rx,
                                             rt::WatchReceiver<bool> stop_rx) {
  // Goes false once the stop sender is gone; the loop then leaves the stop signal out of its polls
  // and waits.
  bool stop_open = true;
  for (;;) {
    // Polled ahead of the trades, so a stop takes effect even while prints are queued.
    if (stop_open && stop_rx.poll_changed()) {
      if (stop_rx.borrow()) co_return;
      stop_open = stop_rx.sender_alive();
      continue;
    }
    std::optional<ibkr::TradeUpdate> trade;
    const auto received = trades_rx.try_receive(trade);
    if (received == rt::Take::Value) {
      // For the depth publisher's pulled-and-stacked measure.
      state->recent_prints.add(trade->price, trade->size);
      // Comes after the note by price, because the trade is moved away here.
      std::string json = tape_print(*state, std::move(*trade));
      app.emit_feed(feed, std::string(page_events::kTradeUpdate), std::move(json));
      continue;
    }
    if (received == rt::Take::Ended) {
      TapeEndPayload end{trades_rx.end_reason()};
      // An end without a reason is an ordinary close and sends the page nothing.
      if (end.reason.empty()) co_return;
      state->tape_end = end.reason;
      app.emit_feed(feed, std::string(page_events::kTapeEnded), to_json(end));
      co_return;
    }

    if (stop_open) {
      co_await (stop_rx.wait() || trades_rx.wait());
    } else {
      co_await trades_rx.wait();
    }
  }
}

}  // namespace ostrel::gui
