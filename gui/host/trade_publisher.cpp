#include "trade_publisher.hpp"

#include "page_events.hpp"

#include "book/aggregated_level.hpp"
#include "book/print_side.hpp"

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
  for (auto& [p, volume] : *prints) {
    if (book::price_key(p) == key) {
      if (__builtin_add_overflow(volume, size, &volume)) {
        volume = size > 0 ? INT64_MAX : INT64_MIN;
      }
      co_return;
    }
  }
  prints->emplace_back(price, size);
}

struct Quote {
  std::optional<double> bid;
  std::optional<double> ask;
};

// The quote in effect as a print arrives; the depth publisher seldom holds the book.
asio::awaitable<Quote> quote_of(AppState& state) {
  auto book = state.book.try_lock();
  if (!book) book.emplace(co_await state.book.lock());
  co_return Quote{(*book)->best_bid(), (*book)->best_ask()};
}

void emit_print(const AppHandle& app, std::uint64_t feed, ibkr::TradeUpdate trade,
                const Quote& quote, book::PrintClassifier& classifier,
                book::SideVolumes& volumes) {
  TradePayload p;
  p.side = classifier.classify(trade.price, quote.bid, quote.ask);
  volumes.add(p.side, trade.size);
  p.volumes = volumes;
  p.trade = std::move(trade);
  app.emit_feed(feed, std::string(page_events::kTradeUpdate), to_json(p));
}

}  // namespace

asio::awaitable<void> run_trade_publisher(AppHandle app, std::shared_ptr<AppState> state,
                                             std::uint64_t feed,
                                             rt::Receiver<ibkr::TradeUpdate> trades_rx,
                                             rt::WatchReceiver<bool> stop_rx) {
  bool stop_open = true;
  // Both start afresh with the feed, as this task does.
  book::PrintClassifier classifier;
  book::SideVolumes volumes;
  for (;;) {
    if (stop_open && stop_rx.poll_changed()) {
      if (stop_rx.borrow()) co_return;
      stop_open = stop_rx.sender_alive();
      continue;
    }
    std::optional<ibkr::TradeUpdate> trade;
    const auto received = trades_rx.try_receive(trade);
    if (received == rt::Take::Value) {
      const Quote quote = co_await quote_of(*state);
      co_await note_print(*state, trade->price, trade->size);
      emit_print(app, feed, std::move(*trade), quote, classifier, volumes);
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
