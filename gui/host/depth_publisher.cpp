#include "depth_publisher.hpp"

#include "config/logging.hpp"
#include "config/printable.hpp"
#include "config/warn_limiter.hpp"
#include "ibkr/gateway_items.hpp"
#include "page_events.hpp"
#include "rt/interval.hpp"

#include <asio/this_coro.hpp>

#include <fmt/format.h>

#include <type_traits>
#include <vector>

namespace ostrel::gui {

asio::awaitable<DepthUpdatePayload> snapshot_depth(AppState& state, std::uint64_t depth,
                                                   book::LevelFlow* flow,
                                                   book::LevelFlow::Clock::time_point at) {
  DepthUpdatePayload p;
  if (flow) {
    std::vector<std::pair<double, std::int64_t>> prints;
    {
      auto noted = co_await state.recent_prints.lock();
      prints.swap(*noted);
    }
    for (const auto& [price, volume] : prints) flow->traded(price, volume);
  }
  {
    auto book = co_await state.book.lock();
    p.bids = book::aggregate(book->bids, depth, true);
    p.asks = book::aggregate(book->asks, depth, false);
    if (flow) flow->observe(at, book->bids, book->asks, p.bids, p.asks);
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

// Ignored rows are a fault of the gateway, not of the user: named once per feed, then counted.
void warn_ignored(logging::WarnLimiter& limiter, const FeedContext& feed, const std::string& why) {
  limiter.warn(logging::gui(), fmt::format("Ignored a depth row for {}: {}", feed.symbol,
                                           logging::printable(why)));
}

// Rows addressed past the end of a side are kept, the book padding the gap; how often a real
// gateway does that is worth seeing in the field. The first is named, the rest counted and the
// count written when the feed's task ends.
class PastEndRows {
 public:
  explicit PastEndRows(std::string symbol) : symbol_(std::move(symbol)) {}
  PastEndRows(const PastEndRows&) = delete;
  PastEndRows& operator=(const PastEndRows&) = delete;
  ~PastEndRows() {
    if (count_ > 1) {
      logging::gui().info("Kept {} depth rows for {} addressed past the end of their side",
                          count_, logging::printable(symbol_));
    }
  }

  void kept(const book::DepthUpdate& u, std::size_t rows_held) {
    if (count_++ > 0) return;
    logging::gui().info(
        "Kept a depth row for {} addressed past the end of the {} side: {} at position {} "
        "while it held {} rows; the gap is held by empty rows, later ones are counted",
        logging::printable(symbol_), u.side == book::DepthSide::Bid ? "bid" : "ask",
        u.operation == book::DepthOperation::Insert ? "insert" : "update", u.position,
        rows_held);
  }

 private:
  std::string symbol_;
  std::uint64_t count_ = 0;
};

}  // namespace

asio::awaitable<FeedEnd> run_depth_publisher(AppHandle app, std::shared_ptr<AppState> state,
                                             FeedContext feed,
                                             rt::Receiver<ibkr::DepthEvent> depth_rx,
                                             rt::WatchReceiver<bool> stop_rx,
                                             LinkChanged link_changed,
                                             std::shared_ptr<rt::TickClock> clock) {
  const auto executor = co_await asio::this_coro::executor;
  if (!clock) clock = std::make_shared<rt::SteadyTickClock>(executor);
  rt::Interval interval(executor, kEmitPeriod, std::move(clock));
  // One wake-up for the stop signal, the channel and the emission grid: waiting costs no
  // parallel group per drain.
  auto wake = std::make_shared<rt::Notifier>(executor);
  stop_rx.wake_with(wake);
  depth_rx.wake_with(wake);
  logging::WarnLimiter ignored_rows;
  PastEndRows past_end(feed.symbol);
  bool dirty = false;
  std::uint64_t resets = 0;
  // Pulled and stacked liquidity of this feed; prints of an earlier feed do not count.
  book::LevelFlow flow;
  (co_await state->recent_prints.lock())->clear();
  // A stop sender dropped without a stop (never done by the flow) must not spin the loop.
  bool stop_open = true;

  // Up to kBatch events come off the channel under one lock; each is applied on its own, the
  // stop signal looked at before it.
  constexpr std::size_t kBatch = 64;
  std::vector<ibkr::DepthEvent> batch;
  batch.reserve(kBatch);
  std::size_t next = 0;
  for (;;) {
    // Sources are polled in priority order, so a value that is ready is never lost to a wait.
    if (stop_open && stop_rx.poll_changed()) {
      if (stop_rx.borrow()) {
        logging::gui().info("IBKR background task shutting down");
        co_return FeedEnd{};
      }
      stop_open = stop_rx.sender_alive();
      continue;
    }

    auto received = rt::Take::Value;
    if (next == batch.size()) {
      batch.clear();
      next = 0;
      received = depth_rx.try_receive_many(batch, kBatch);
    }
    if (received == rt::Take::Value) {
      auto* event = &batch[next++];
      if (auto* update = std::get_if<book::DepthUpdate>(event)) {
        std::optional<std::string> ignored;
        std::optional<std::size_t> rows_held;  // set when the row lay past the end
        {
          // The book is seldom held by anyone else: no suspension in the common case.
          auto book = state->book.try_lock();
          if (!book) book.emplace(co_await state->book.lock());
          const std::uint64_t before = (*book)->past_end;
          const std::size_t held =
              (update->side == book::DepthSide::Bid ? (*book)->bids : (*book)->asks).size();
          // The update stays readable for the log line: only its market maker moves.
          ignored = (*book)->apply(std::move(*update));
          if ((*book)->past_end != before) rows_held = held;
        }
        if (rows_held) past_end.kept(*update, *rows_held);
        if (ignored) {
          warn_ignored(ignored_rows, feed, *ignored);
        } else {
          dirty = true;
        }
      } else if (std::holds_alternative<book::DepthReset>(*event)) {
        {
          auto book = co_await state->book.lock();
          book->apply(book::DepthReset{});
        }
        ++resets;
        dirty = true;
      } else if (auto* row = std::get_if<book::IgnoredDepthRow>(event)) {
        warn_ignored(ignored_rows, feed, row->reason);
      } else if (auto* notice = std::get_if<ibkr::ConnectivityNotice>(event)) {
        if (notice->code == ibkr::kConnectivityRestoredDataLost) {
          logging::gui().warn("IBKR connectivity restored with market data lost; resubscribing");
          co_return FeedEnd{FeedEnd::Kind::DataLost, "connectivity restored, market data lost"};
        }
        const FeedState now = notice->code == ibkr::kConnectivityLost ? FeedState::Offline
                                                                       : FeedState::Connected;
        if (link_changed) co_await link_changed(now);
      } else if (auto* coverage = std::get_if<ibkr::VenueCoverage>(event)) {
        std::string json = to_json(*coverage);
        *co_await state->venue_coverage.lock() = std::move(*coverage);
        app.emit_feed(feed.feed, std::string(page_events::kVenueCoverage), std::move(json));
      } else if (auto* end = std::get_if<ibkr::DepthEnd>(event)) {
        logging::gui().info("IBKR depth stream ended");
        co_return FeedEnd{end->retry ? FeedEnd::Kind::Lost : FeedEnd::Kind::Refused,
                          std::move(end->reason)};
      }
      continue;
    }
    if (received == rt::Take::Ended) {
      logging::gui().info("IBKR depth stream ended");
      co_return FeedEnd{FeedEnd::Kind::Closed, "market depth stream ended"};
    }

    if (interval.due()) {
      interval.take();
      const bool depth_changed = state->depth_changed.exchange(false);
      if (!depth_changed && !dirty) continue;
      const std::uint64_t depth = *co_await state->depth.lock();
      auto payload = co_await snapshot_depth(*state, depth, &flow);
      payload.resets = resets;
      app.emit_feed(feed.feed, std::string(page_events::kDepthUpdate), to_json(payload));
      dirty = false;
      continue;
    }

    interval.notify_when_due(wake);
    co_await wake->wait();
  }
}

}  // namespace ostrel::gui
