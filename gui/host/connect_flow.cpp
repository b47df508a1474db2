#include "connect_flow.hpp"

#include "depth_publisher.hpp"
#include "depth_rows.hpp"
#include "ibkr/company_info.hpp"
#include "ibkr/connect.hpp"
#include "ibkr/depth.hpp"
#include "ibkr/trades.hpp"
#include "logging/logging.hpp"
#include "page_events.hpp"
#include "trade_publisher.hpp"

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <fmt/format.h>

#include <algorithm>

namespace ostrel::gui {

using namespace asio::experimental::awaitable_operators;

namespace {

constexpr std::chrono::seconds kFirstRetryDelay{1};
constexpr std::chrono::seconds kMaxRetryDelay{30};

struct ConnectError {
  std::string text;
  // The user acted while it ran: nothing to report.
  bool superseded = false;
};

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

asio::awaitable<void> send_stop(AppState& state) {
  auto guard = co_await state.stop_tx.lock();
  std::optional<rt::WatchSender<bool>> stop_tx = std::exchange(*guard, std::nullopt);
  if (stop_tx) stop_tx->send(true);
}

// The user acted: a reconnect in progress gives up, one waiting wakes to see it.
asio::awaitable<std::uint64_t> begin_user_action(AppState& state) {
  const std::uint64_t generation = state.generation.fetch_add(1) + 1;
  state.reconnect_pace.reset();
  state.retry_requested.store(false);
  std::shared_ptr<rt::Notifier> wake = *co_await state.reconnect_wake.lock();
  if (wake) wake->notify();
  co_return generation;
}

// Records and sends a status. Called with feed_lock held.
asio::awaitable<void> publish_status(const AppHandle& app, AppState& state,
                                     ConnectionStatusPayload status) {
  status.recording = state.recording();
  std::string json = to_json(status);
  *co_await state.status.lock() = std::move(status);
  app.emit(std::string(page_events::kConnectionStatus), std::move(json));
}

asio::awaitable<ConnectionStatusPayload> status_of(AppState& state, FeedState feed_state) {
  ConnectionStatusPayload status;
  status.connected = feed_state == FeedState::Connected || feed_state == FeedState::Offline;
  status.symbol = *co_await state.symbol.lock();
  status.ibkr_rows = *co_await state.ibkr_rows.lock();
  status.feed = (*co_await state.status.lock()).feed;
  status.state = feed_state;
  co_return status;
}

// The status is where "a feed runs" is kept: stopping one leaves it read as disconnected until
// the flow says what comes next. The feed's number stays, for the page to tell a later one.
void mark_stopped(ConnectionStatusPayload& status) {
  status.connected = false;
  if (status.state == FeedState::Connected || status.state == FeedState::Offline) {
    status.state = FeedState::Disconnected;
  }
}

// The feed now running, 0 when none does. Called with feed_lock held.
asio::awaitable<std::uint64_t> running_feed(AppState& state) {
  const auto status = co_await state.status.lock();
  co_return status->connected ? status->feed : 0;
}

// Stops the feed's publishers; no event of it reaches the page afterwards. Called with
// feed_lock held.
asio::awaitable<void> stop_feed(const AppHandle& app, AppState& state) {
  co_await send_stop(state);
  co_await stop_task(state.depth_task);
  co_await stop_task(state.trades_task);
  mark_stopped(*co_await state.status.lock());
  app.shell->begin_feed(0);
}

asio::awaitable<void> reconnect(AppHandle app, std::shared_ptr<AppState> state,
                                std::string symbol, std::uint64_t generation, std::string reason,
                                std::chrono::seconds delay);

// A connect of the user runs whatever happens meanwhile; a reconnect (`reconnecting`) gives up as
// soon as the user acts. `generation` is the user's when it began.
asio::awaitable<std::expected<void, ConnectError>> start_feed(AppHandle app,
                                                              std::shared_ptr<AppState> state,
                                                              std::string symbol,
                                                              std::uint64_t generation,
                                                              bool reconnecting) {
  auto connect_guard = co_await state->connect_lock.lock();
  auto acted = [&] { return state->generation.load() != generation; };
  auto superseded = [&] { return reconnecting && acted(); };
  if (superseded()) co_return std::unexpected(ConnectError{{}, true});
  {
    auto feed_guard = co_await state->feed_lock.lock();
    co_await stop_feed(app, *state);
    // A connect can take seconds (a gateway that never answers, up to its 10 s bound): a page
    // that loads meanwhile (the window at start-up) reads it as connecting. A page that asked
    // for the connect says so itself.
    // The symbol first: a reader that sees "connecting" must see what it connects to.
    *co_await state->symbol.lock() = symbol;
    if (!reconnecting && !acted()) {
      ConnectionStatusPayload connecting;
      connecting.symbol = symbol;
      connecting.state = FeedState::Connecting;
      *co_await state->status.lock() = std::move(connecting);
    }
  }
  state->depth_changed.store(false);

  const std::uint64_t depth = *co_await state->depth.lock();
  const std::int32_t rows = first_rows(state->args.ibkr_rows, depth);
  book::DepthBook fresh_book(symbol, rows);
  *co_await state->book.lock() = std::move(fresh_book);
  *co_await state->metrics.lock() = metrics::MetricsTracker();
  *co_await state->company_info.lock() = std::nullopt;
  *co_await state->venue_coverage.lock() = std::nullopt;
  *co_await state->tape_end.lock() = std::nullopt;
  // A reconnect goes on with the symbol's tape and its volumes, as the page keeps its rows.
  if (!reconnecting) *co_await state->tape.lock() = TapeMemory();

  ibkr::ClientOptions client_options;
  client_options.recorder = state->recorder;
  config::Args args = state->args;
  const Endpoint endpoint = *co_await state->endpoint.lock();
  args.host = endpoint.host;
  args.port = endpoint.port;
  auto connected = co_await ibkr::connect(args, client_options);
  if (!connected) {
    co_return std::unexpected(
        ConnectError{fmt::format("IBKR connect failed: {}", connected.error().text)});
  }
  std::shared_ptr<ibkr::Client> client = std::move(*connected);
  if (superseded()) co_return std::unexpected(ConnectError{{}, true});

  if (auto info = co_await ibkr::fetch_company_info(client, symbol)) {
    CompanyInfoPayload payload{std::move(info->long_name), std::move(info->industry),
                               std::move(info->category)};
    *co_await state->company_info.lock() = payload;
    // The page already waits for another symbol's connect: this name is not for it.
    if (!acted()) app.emit(std::string(page_events::kCompanyInfo), to_json(payload));
  }

  *co_await state->ibkr_rows.lock() = rows;
  DepthSource depth_source(client, symbol, ibkr::request_depth(client, symbol, rows));
  auto trades_rx = ibkr::subscribe_trades(client, symbol);
  client.reset();

  // From here on the feed is live; a disconnect waits for this block or finds it undone.
  auto feed_guard = co_await state->feed_lock.lock();
  if (superseded()) co_return std::unexpected(ConnectError{{}, true});
  const std::uint64_t feed = state->feed_counter.fetch_add(1) + 1;
  app.shell->begin_feed(feed);
  state->reconnect_pace.up(ReconnectPace::Clock::now());

  ConnectionStatusPayload status;
  status.connected = true;
  status.symbol = symbol;
  status.ibkr_rows = rows;
  status.feed = feed;
  status.state = FeedState::Connected;
  co_await publish_status(app, *state, std::move(status));
  app.shell->set_title(fmt::format("{} {}", symbol, kProductName));

  auto [stop_tx, stop_rx] = rt::make_watch(app.executor, false);
  auto trades_stop_rx = stop_rx.clone(app.executor);
  *co_await state->stop_tx.lock() = std::move(stop_tx);

  FeedContext context{feed, state->generation.load(), symbol};
  auto depth_task = rt::spawn(app.executor, [app, state, context,
                                             source = std::move(depth_source),
                                             stop_rx = std::move(stop_rx)]() mutable {
    return run_feed(app, state, context, std::move(source), std::move(stop_rx));
  });
  *co_await state->depth_task.lock() = std::move(depth_task);

  auto trades_task = rt::spawn(app.executor, [app, state, feed, trades_rx = std::move(trades_rx),
                                              stop_rx = std::move(trades_stop_rx)]() mutable {
    return run_trade_publisher(app, state, feed, std::move(trades_rx), std::move(stop_rx));
  });
  *co_await state->trades_task.lock() = std::move(trades_task);
  co_return std::expected<void, ConnectError>();
}

asio::awaitable<void> reconnect(AppHandle app, std::shared_ptr<AppState> state,
                                std::string symbol, std::uint64_t generation, std::string reason,
                                std::chrono::seconds delay) {
  auto& log = logging::gui();
  auto ex = co_await asio::this_coro::executor;
  auto wake = std::make_shared<rt::Notifier>(ex);
  *co_await state->reconnect_wake.lock() = wake;
  auto gone = [&] { return state->generation.load() != generation; };
  // Said once the user's action has ended the retries: nothing is tried after this line.
  auto give_up = [&] { log.info("Reconnect to {} stopped: the user acted", symbol); };

  for (std::uint32_t attempt = 1;; ++attempt) {
    if (attempt > 1) {
      auto feed_guard = co_await state->feed_lock.lock();
      if (gone()) {
        give_up();
        co_return;
      }
      auto status = co_await status_of(*state, FeedState::Reconnecting);
      status.reason = reason;
      status.retry_in = static_cast<std::uint32_t>(delay.count());
      status.attempt = attempt;
      co_await publish_status(app, *state, std::move(status));
    }
    asio::steady_timer timer(ex, delay);
    while (!gone() && !state->retry_requested.exchange(false) &&
           timer.expiry() > asio::steady_timer::clock_type::now()) {
      co_await (timer.async_wait(asio::use_awaitable) || wake->wait());
    }
    if (gone()) {
      give_up();
      co_return;
    }
    auto started = co_await start_feed(app, state, symbol, generation, true);
    // A "Retry now" while this try ran asked for what it did.
    state->retry_requested.store(false);
    if (started) co_return;
    if (started.error().superseded) {
      give_up();
      co_return;
    }
    reason = std::move(started.error().text);
    delay = std::min(std::max(delay * 2, std::chrono::seconds(1)), kMaxRetryDelay);
    log.warn("Reconnect to {} failed: {}; next try in {} s", symbol, reason, delay.count());
  }
}

}  // namespace

asio::awaitable<std::expected<void, std::string>> connect_inner(AppHandle app,
                                                                std::shared_ptr<AppState> state,
                                                                std::string symbol) {
  const std::uint64_t generation = co_await begin_user_action(*state);
  auto started = co_await start_feed(app, state, symbol, generation, false);
  if (started) co_return std::expected<void, std::string>();
  {
    auto feed_guard = co_await state->feed_lock.lock();
    if (state->generation.load() == generation) {
      auto status = co_await status_of(*state, FeedState::Disconnected);
      status.reason = started.error().text;
      co_await publish_status(app, *state, std::move(status));
    }
  }
  co_return std::unexpected(std::move(started.error().text));
}

asio::awaitable<void> disconnect_feed(AppHandle app, std::shared_ptr<AppState> state) {
  co_await begin_user_action(*state);
  auto feed_guard = co_await state->feed_lock.lock();
  co_await stop_feed(app, *state);
  co_await publish_status(app, *state, co_await status_of(*state, FeedState::Disconnected));
  app.shell->set_title(kProductName);
}

std::optional<AfterFeedEnd> after_feed_end(FeedEnd::Kind kind, bool user_acted) {
  using Kind = FeedEnd::Kind;
  if (kind == Kind::Stopped) return std::nullopt;
  const bool retry = !user_acted && (kind == Kind::Lost || kind == Kind::DataLost);
  if (!retry) return AfterFeedEnd{FeedState::Disconnected, std::nullopt};
  // Subscriptions the gateway dropped while its link stayed up are asked for again at once.
  const auto delay = kind == Kind::DataLost ? std::chrono::seconds(0) : kFirstRetryDelay;
  return AfterFeedEnd{FeedState::Reconnecting, delay};
}

namespace {

// The running feed `feed` ended without the user. Stops its prints and shows the reason; a
// reconnect to the same symbol follows when the end calls for one (and the user has not acted
// since), then doubling delays of at most 30 s until a connect succeeds.
asio::awaitable<void> end_feed(AppHandle app, std::shared_ptr<AppState> state,
                               const FeedContext& feed, FeedEnd end) {
  auto feed_guard = co_await state->feed_lock.lock();
  if (co_await running_feed(*state) != feed.feed) co_return;
  const auto after = after_feed_end(end.kind, state->generation.load() != feed.generation);
  if (!after) co_return;
  // The depth task is the caller: only the prints are stopped here.
  co_await send_stop(*state);
  co_await stop_task(state->trades_task);
  mark_stopped(*co_await state->status.lock());
  app.shell->begin_feed(0);
  app.shell->set_title(kProductName);

  auto status = co_await status_of(*state, after->shown);
  status.reason = end.reason;
  std::chrono::seconds delay{};
  if (after->retry_after) {
    delay = state->reconnect_pace.lost(ReconnectPace::Clock::now(), *after->retry_after);
    status.retry_in = static_cast<std::uint32_t>(delay.count());
    status.attempt = 1;
    logging::gui().warn("IBKR connection lost: {}; reconnecting in {} s", end.reason,
                        delay.count());
  }
  co_await publish_status(app, *state, std::move(status));
  if (after->retry_after) {
    std::optional<std::string> symbol = *co_await state->symbol.lock();
    rt::spawn(app.executor, [app, state, symbol = symbol.value_or(std::string()),
                             generation = feed.generation, reason = std::move(end.reason),
                             delay]() mutable {
      return reconnect(app, std::move(state), std::move(symbol), generation, std::move(reason),
                       delay);
    });
  }
}

// A change of the gateway's link, shown while `feed` is still the one running.
asio::awaitable<void> show_link(AppHandle app, std::shared_ptr<AppState> state, std::uint64_t feed,
                                FeedState now) {
  auto feed_guard = co_await state->feed_lock.lock();
  if (co_await running_feed(*state) != feed) co_return;
  co_await publish_status(app, *state, co_await status_of(*state, now));
}

}  // namespace

asio::awaitable<void> run_feed(AppHandle app, std::shared_ptr<AppState> state, FeedContext feed,
                               DepthSource depth_source, rt::WatchReceiver<bool> stop_rx,
                               std::shared_ptr<rt::TickClock> clock) {
  LinkChanged link = [app, state, id = feed.feed](FeedState now) {
    return show_link(app, state, id, now);
  };
  FeedEnd end = co_await run_depth_publisher(app, state, feed, std::move(depth_source),
                                             std::move(stop_rx), std::move(link), std::move(clock));
  co_await end_feed(app, std::move(state), feed, std::move(end));
}

}  // namespace ostrel::gui
