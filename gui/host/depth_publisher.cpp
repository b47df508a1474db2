#include "depth_publisher.hpp"

#include "depth_rows.hpp"
#include "ibkr/gateway_items.hpp"
#include "logging/logging.hpp"
#include "logging/printable.hpp"
#include "logging/warn_limiter.hpp"
#include "page_events.hpp"
#include "rt/interval.hpp"

#include <asio/this_coro.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

namespace ostrel::gui {

DepthUpdatePayload snapshot_depth(AppState& state, std::uint64_t depth, book::LevelFlow* flow,
                                  book::LevelFlow::Clock::time_point at,
                                  const DepthUpdatePayload* figures) {
  DepthUpdatePayload p;
  const book::DepthBook& book = state.book;
  p.bids = book::aggregate(book.bids, depth, true);
  p.asks = book::aggregate(book.asks, depth, false);
  if (flow) flow->observe(at, book.bids, book.asks, p.bids, p.asks);
  p.best_bid = book.best_bid();
  p.best_ask = book.best_ask();
  if (p.best_bid && p.best_ask) p.spread = *p.best_ask - *p.best_bid;
  p.update_count = book.update_count;
  if (figures) {
    p.pressure = figures->pressure;
    p.pressure_z = figures->pressure_z;
    p.cumulative_delta = figures->cumulative_delta;
    p.upticks = figures->upticks;
    p.downticks = figures->downticks;
  } else {
    const auto f = state.metrics.update(p.bids, p.asks, p.best_bid);
    p.pressure = f.pressure;
    p.pressure_z = f.pressure_z;
    p.cumulative_delta = f.cumulative_delta;
    p.upticks = f.upticks;
    p.downticks = f.downticks;
  }
  return p;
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

// One feed's depth side: applies every row to the shared book as it arrives, draws on a 100 ms
// grid when the book or the display depth changed, and asks the feed's connection for the rows
// the display depth needs.
class DepthPublisher {
 public:
  DepthPublisher(AppHandle app, std::shared_ptr<AppState> state, FeedContext feed,
                 DepthSource source, rt::WatchReceiver<bool> stop_rx, LinkChanged link_changed,
                 std::shared_ptr<rt::TickClock> clock, asio::any_io_executor executor,
                 std::int32_t rows)
      : app_(app),
        state_(std::move(state)),
        feed_(std::move(feed)),
        source_(std::move(source)),
        stop_rx_(std::move(stop_rx)),
        link_changed_(std::move(link_changed)),
        clock_(std::move(clock)),
        interval_(executor, kEmitPeriod, clock_),
        wake_(std::make_shared<rt::Notifier>(executor)),
        past_end_(feed_.symbol),
        rows_(state_->args.ibkr_rows, rows, clock_->now()) {
    // One wake-up for the stop signal, the channel and the emission grid: waiting costs no
    // parallel group per drain.
    stop_rx_.wake_with(wake_);
    source_.events().wake_with(wake_);
  }

  asio::awaitable<FeedEnd> run();

 private:
  // Up to kBatch events come off the channel at once; each is applied on its own, the stop
  // signal looked at before it.
  static constexpr std::size_t kBatch = 64;

  // What one event does; a value when the feed ends with it.
  asio::awaitable<std::optional<FeedEnd>> handle(ibkr::DepthEvent& event);
  void apply_row(book::DepthUpdate& update);
  // The rows of a new request replace the book whole, as after a reset; the first request's
  // book is the one the connect installed.
  void first_rows_came();
  asio::awaitable<void> on_tick();
  // Asks the connection anew; the old book stays drawn until the new rows come.
  asio::awaitable<void> ask(std::int32_t rows);
  void emit(std::uint64_t depth, bool step_metrics);

  AppHandle app_;
  std::shared_ptr<AppState> state_;
  FeedContext feed_;
  DepthSource source_;
  rt::WatchReceiver<bool> stop_rx_;
  LinkChanged link_changed_;
  std::shared_ptr<rt::TickClock> clock_;
  rt::Interval interval_;
  std::shared_ptr<rt::Notifier> wake_;
  logging::WarnLimiter ignored_rows_;
  PastEndRows past_end_;
  RowsPlanner rows_;
  // The request in place is a new one whose rows are to start a new book.
  bool replace_book_ = false;
  bool refusal_told_ = false;
  bool dirty_ = false;
  std::uint64_t resets_ = 0;
  // Pulled and stacked liquidity of this feed; prints of an earlier feed do not count.
  book::LevelFlow flow_;
  // The last drawing, for the rows rule and for marks that must expire on a still book.
  DepthUpdatePayload last_;
  SideFill bid_fill_;
  SideFill ask_fill_;
  bool marks_shown_ = false;
  std::vector<ibkr::DepthEvent> batch_;
  std::size_t next_ = 0;
};

asio::awaitable<FeedEnd> DepthPublisher::run() {
  state_->recent_prints.clear();
  // A stop sender dropped without a stop (never done by the flow) must not spin the loop.
  bool stop_open = true;
  batch_.reserve(kBatch);
  for (;;) {
    // Sources are polled in priority order, so a value that is ready is never lost to a wait.
    if (stop_open && stop_rx_.poll_changed()) {
      if (stop_rx_.borrow()) {
        logging::gui().info("IBKR background task shutting down");
        co_return FeedEnd{};
      }
      stop_open = stop_rx_.sender_alive();
      continue;
    }

    auto received = rt::Take::Value;
    if (next_ == batch_.size()) {
      batch_.clear();
      next_ = 0;
      received = source_.events().try_receive_many(batch_, kBatch);
    }
    if (received == rt::Take::Value) {
      std::optional<FeedEnd> end = co_await handle(batch_[next_++]);
      if (end) co_return std::move(*end);
      continue;
    }
    if (received == rt::Take::Ended) {
      logging::gui().info("IBKR depth stream ended");
      co_return FeedEnd{FeedEnd::Kind::Closed, "market depth stream ended"};
    }

    if (interval_.due()) {
      interval_.take();
      co_await on_tick();
      continue;
    }

    interval_.notify_when_due(wake_);
    co_await wake_->wait();
  }
}

asio::awaitable<std::optional<FeedEnd>> DepthPublisher::handle(ibkr::DepthEvent& event) {
  if (auto* update = std::get_if<book::DepthUpdate>(&event)) {
    if (rows_.waiting()) first_rows_came();
    apply_row(*update);
  } else if (std::holds_alternative<book::DepthReset>(event)) {
    if (rows_.waiting()) first_rows_came();
    state_->book.apply(book::DepthReset{});
    ++resets_;
    dirty_ = true;
  } else if (auto* row = std::get_if<book::IgnoredDepthRow>(&event)) {
    warn_ignored(ignored_rows_, feed_, row->reason);
  } else if (auto* notice = std::get_if<ibkr::ConnectivityNotice>(&event)) {
    if (notice->code == ibkr::kConnectivityRestoredDataLost) {
      logging::gui().warn("IBKR connectivity restored with market data lost; resubscribing");
      co_return FeedEnd{FeedEnd::Kind::DataLost, "connectivity restored, market data lost"};
    }
    const FeedState now =
        notice->code == ibkr::kConnectivityLost ? FeedState::Offline : FeedState::Connected;
    if (link_changed_) co_await link_changed_(now);
  } else if (auto* coverage = std::get_if<ibkr::VenueCoverage>(&event)) {
    std::string json = to_json(*coverage);
    state_->venue_coverage = std::move(*coverage);
    app_.emit_feed(feed_.feed, std::string(page_events::kVenueCoverage), std::move(json));
  } else if (auto* end = std::get_if<ibkr::DepthEnd>(&event)) {
    if (!end->retry && source_.can_request()) {
      const std::int32_t refused = rows_.requested();
      if (auto fallback = rows_.refused(end->code, state_->depth)) {
        if (!std::exchange(refusal_told_, true)) {
          logging::gui().warn(
              "The gateway refused {} depth rows for {}: {}; asking for {}, and never more on "
              "this connection",
              refused, logging::printable(feed_.symbol), logging::printable(end->reason),
              *fallback);
        }
        co_await ask(*fallback);
        co_return std::nullopt;
      }
    }
    logging::gui().info("IBKR depth stream ended");
    co_return FeedEnd{end->retry ? FeedEnd::Kind::Lost : FeedEnd::Kind::Refused,
                      std::move(end->reason)};
  }
  co_return std::nullopt;
}

void DepthPublisher::apply_row(book::DepthUpdate& update) {
  book::DepthBook& book = state_->book;
  const std::uint64_t before = book.past_end;
  const std::size_t held = (update.side == book::DepthSide::Bid ? book.bids : book.asks).size();
  // The update stays readable for the log line: only its market maker moves.
  std::optional<std::string> ignored = book.apply(std::move(update));
  if (book.past_end != before) past_end_.kept(update, held);
  if (ignored) {
    warn_ignored(ignored_rows_, feed_, *ignored);
  } else {
    dirty_ = true;
  }
}

void DepthPublisher::first_rows_came() {
  rows_.arrived();
  if (!std::exchange(replace_book_, false)) return;
  const std::int32_t rows = rows_.requested();
  state_->book = book::DepthBook(feed_.symbol, rows);
  dirty_ = true;
  // The rows in effect, for a page that loads later and the statuses still to come.
  state_->ibkr_rows = rows;
  state_->status.ibkr_rows = rows;
}

asio::awaitable<void> DepthPublisher::ask(std::int32_t rows) {
  // Named: g++ 12 mishandles some co_await expressions in a condition.
  const bool asked = co_await source_.request(rows);
  if (!asked) co_return;
  source_.events().wake_with(wake_);
  // What the old request had sent and was not yet applied is of the old book.
  batch_.clear();
  next_ = 0;
  rows_.sent(rows, clock_->now());
  replace_book_ = true;
}

asio::awaitable<void> DepthPublisher::on_tick() {
  const auto now = clock_->now();
  // The prints are counted on their own clock, drawn or not: a still book under a flood of
  // prints holds nothing back for its next drawing.
  flow_.traded(state_->recent_prints);
  state_->recent_prints.clear();
  // A request that brought nothing in time is an empty book, not the old one.
  if (rows_.overdue(now)) first_rows_came();

  const bool depth_changed = std::exchange(state_->depth_changed, false);
  const std::uint64_t depth = state_->depth;
  if (depth_changed) rows_.depth_changed(now);
  if (depth_changed || dirty_) {
    emit(depth, true);
    dirty_ = false;
  } else if (flow_.sample_due(now)) {
    if (marks_shown_) {
      // Marks measure a window that moves on: they go when it leaves their change behind.
      emit(depth, false);
    } else {
      flow_.observe(now, state_->book.bids, state_->book.asks, {}, {});
    }
  }
  if (source_.can_request()) {
    if (auto rows = rows_.next(now, depth, bid_fill_, ask_fill_)) co_await ask(*rows);
  }
}

void DepthPublisher::emit(std::uint64_t depth, bool step_metrics) {
  auto payload =
      snapshot_depth(*state_, depth, &flow_, clock_->now(), step_metrics ? nullptr : &last_);
  payload.resets = resets_;
  bid_fill_ = SideFill{state_->book.bids.size(), payload.bids.size()};
  ask_fill_ = SideFill{state_->book.asks.size(), payload.asks.size()};
  auto marked = [](const std::vector<book::AggregatedLevel>& levels) {
    return std::any_of(levels.begin(), levels.end(),
                       [](const book::AggregatedLevel& l) { return l.pull_stack != 0; });
  };
  marks_shown_ = marked(payload.bids) || marked(payload.asks);
  app_.emit_feed(feed_.feed, std::string(page_events::kDepthUpdate), to_json(payload));
  last_ = std::move(payload);
}

}  // namespace

asio::awaitable<FeedEnd> run_depth_publisher(AppHandle app, std::shared_ptr<AppState> state,
                                             FeedContext feed, DepthSource source,
                                             rt::WatchReceiver<bool> stop_rx,
                                             LinkChanged link_changed,
                                             std::shared_ptr<rt::TickClock> clock) {
  const auto executor = co_await asio::this_coro::executor;
  if (!clock) clock = std::make_shared<rt::SteadyTickClock>(executor);
  // The rows the connect asked for.
  const std::int32_t rows = state->ibkr_rows;
  DepthPublisher publisher(app, std::move(state), std::move(feed), std::move(source),
                           std::move(stop_rx), std::move(link_changed), std::move(clock), executor,
                           rows);
  FeedEnd end = co_await publisher.run();
  co_return end;
}

}  // namespace ostrel::gui
