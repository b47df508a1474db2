#include "trade_publisher.hpp"

#include "page_events.hpp"

#include "book/aggregated_level.hpp"
#include "book/print_side.hpp"
#include "book/saturating.hpp"

#include <asio/experimental/awaitable_operators.hpp>

#include <cmath>
#include <cstdint>
#include <optional>

namespace ostrel::gui {

using namespace asio::experimental::awaitable_operators;

namespace {

// For the depth publisher's pulled-and-stacked measure, merged by the price the book keys by.
asio::awaitable<void> note_print(AppState& state, double price, std::int64_t size) {
  if (std::isnan(price)) co_return;
  const std::int64_t key = book::price_key(price);
  auto prints = co_await state.recent_prints.lock();
  if (auto it = prints->find(key); it != prints->end()) {
    it->second.second = book::add_saturating(it->second.second, size);
  } else if (prints->size() < AppState::kMaxRecentPrices) {
    prints->emplace(key, std::pair(price, size));
  }
}

// Judged against the quote in effect as the print arrives; the depth publisher seldom holds the
// book.
asio::awaitable<std::string> tape_print(AppState& state, ibkr::TradeUpdate trade) {
  std::optional<double> bid;
  std::optional<double> ask;
  {
    auto book = state.book.try_lock();
    if (!book) book.emplace(co_await state.book.lock());
    bid = (*book)->best_bid();
    ask = (*book)->best_ask();
  }
  auto tape = co_await state.tape.lock();
  co_return to_json(tape->add(std::move(trade), bid, ask));
}

}  // namespace

asio::awaitable<void> run_trade_publisher(AppHandle app, std::shared_ptr<AppState> state,
                                             std::uint64_t feed,
                                             rt::Receiver<ibkr::TradeUpdate> trades_rx,
                                             rt::WatchReceiver<bool> stop_rx) {
  bool stop_open = true;
  for (;;) {
    if (stop_open && stop_rx.poll_changed()) {
      if (stop_rx.borrow()) co_return;
      stop_open = stop_rx.sender_alive();
      continue;
    }
    std::optional<ibkr::TradeUpdate> trade;
    const auto received = trades_rx.try_receive(trade);
    if (received == rt::Take::Value) {
      co_await note_print(*state, trade->price, trade->size);
      std::string json = co_await tape_print(*state, std::move(*trade));
      app.emit_feed(feed, std::string(page_events::kTradeUpdate), std::move(json));
      continue;
    }
    if (received == rt::Take::Ended) {
      TapeEndPayload end{trades_rx.end_reason()};
      if (end.reason.empty()) co_return;
      *co_await state->tape_end.lock() = end.reason;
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
