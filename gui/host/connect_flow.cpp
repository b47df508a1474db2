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

struct ConnectError {
  std::string text;
  // The user acted while it ran: nothing to report.
  bool superseded = false;
};

// Aborts the task in a slot and waits for its end. Called with feed_lock held: nobody stores a
// new task there meanwhile.
asio::awaitable<void> stop_task(std::optional<rt::TaskHandle>& slot) {
  std::optional<rt::TaskHandle> task = std::exchange(slot, std::nullopt);
  if (task) {
    task->abort();
    co_await task->join();
  }
}

void send_stop(AppState& state) {
  std::optional<rt::WatchSender<bool>> stop_tx = std::exchange(state.stop_tx, std::nullopt);
  if (stop_tx) stop_tx->send(true);
}

// The user acted: a reconnect in progress gives up, one waiting wakes to see it.
std::uint64_t begin_user_action(AppState& state) {
  const std::uint64_t generation = ++state.generation;
  state.reconnect_pace.reset();
  state.retry_requested = false;
  if (state.reconnect_wake) state.reconnect_wake->notify();
  return generation;
}

// Records and sends a status. Called with feed_lock held.
void publish_status(const AppHandle& app, AppState& state, ConnectionStatusPayload status) {
  status.recording = state.recording();
  std::string json = to_json(status);
  state.status = std::move(status);
  app.emit(std::string(page_events::kConnectionStatus), std::move(json));
}

ConnectionStatusPayload status_of(const AppState& state, FeedState feed_state) {
  ConnectionStatusPayload status;
  status.connected = feed_state == FeedState::Connected || feed_state == FeedState::Offline;
  status.symbol = state.symbol;
  status.ibkr_rows = state.ibkr_rows;
  status.feed = state.status.feed;
  status.state = feed_state;
  return status;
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
std::uint64_t running_feed(const AppState& state) {
  return state.status.connected ? state.status.feed : 0;
}

// Stops the feed's publishers; no event of it reaches the page afterwards. Called with
// feed_lock held.
asio::awaitable<void> stop_feed(const AppHandle& app, AppState& state) {
  send_stop(state);
  co_await stop_task(state.depth_task);
  co_await stop_task(state.trades_task);
  mark_stopped(state.status);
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
  auto acted = [&] { return state->generation != generation; };
  auto superseded = [&] { return reconnecting && acted(); };
  if (superseded()) co_return std::unexpected(ConnectError{{}, true});
  {
    auto feed_guard = co_await state->feed_lock.lock();
    co_await stop_feed(app, *state);
    // A connect can take seconds (a gateway that never answers, up to its 10 s bound): a page
    // that loads meanwhile (the window at start-up) reads it as connecting. A page that asked
    // for the connect says so itself.
    // The symbol first: a reader that sees "connecting" must see what it connects to.
    state->symbol = symbol;
    if (!reconnecting && !acted()) {
      ConnectionStatusPayload connecting;
      connecting.symbol = symbol;
      connecting.state = FeedState::Connecting;
      state->status = std::move(connecting);
    }
  }
  state->depth_changed = false;

  const std::int32_t rows = first_rows(state->args.ibkr_rows, state->depth);
  state->book = book::DepthBook(symbol, rows);
  state->metrics = metrics::MetricsTracker();
  state->company_info = std::nullopt;
  state->venue_coverage = std::nullopt;
  state->tape_end = std::nullopt;
  // A reconnect goes on with the symbol's tape and its volumes, as the page keeps its rows.
  if (!reconnecting) state->tape = TapeMemory();

  ibkr::ClientOptions client_options;
  client_options.recorder = state->recorder;
  config::Args args = state->args;
  args.host = state->endpoint.host;
  args.port = state->endpoint.port;
  auto connected = co_await ibkr::connect(args, client_options);
  if (!connected) {
    co_return std::unexpected(
        ConnectError{fmt::format("IBKR connect failed: {}", connected.error().text)});
  }
  std::shared_ptr<ibkr::Client> client = std::move(*connected);
  if (superseded()) co_return std::unexpected(ConnectError{{}, true});

  if (auto info = co_await ibkr::fetch_company_info(client, symbol)) {
    CompanyInfoPayload payload{std::move(info->long_name), std::move(info->industry),
                               std::move(info->category), info->min_tick};
    state->company_info = payload;
    // The page already waits for another symbol's connect: this name is not for it.
    if (!acted()) app.emit(std::string(page_events::kCompanyInfo), to_json(payload));
  }

  state->ibkr_rows = rows;
  DepthSource depth_source(client, symbol, ibkr::request_depth(client, symbol, rows));
  auto trades_rx = ibkr::subscribe_trades(client, symbol);
  client.reset();

  // From here on the feed is live; a disconnect waits for this block or finds it undone.
  auto feed_guard = co_await state->feed_lock.lock();
  if (superseded()) co_return std::unexpected(ConnectError{{}, true});
  const std::uint64_t feed = ++state->feed_counter;
  app.shell->begin_feed(feed);
  state->reconnect_pace.up(ReconnectPace::Clock::now());

  ConnectionStatusPayload status;
  status.connected = true;
  status.symbol = symbol;
  status.ibkr_rows = rows;
  status.feed = feed;
  status.state = FeedState::Connected;
  publish_status(app, *state, std::move(status));
  app.shell->set_title(fmt::format("{} {}", symbol, kProductName));

  auto [stop_tx, stop_rx] = rt::make_watch(app.executor, false);
  auto trades_stop_rx = stop_rx.clone(app.executor);
  state->stop_tx = std::move(stop_tx);

  FeedContext context{feed, state->generation, symbol};
  auto depth_task = rt::spawn(app.executor, [app, state, context,
                                             source = std::move(depth_source),
                                             stop_rx = std::move(stop_rx)]() mutable {
    return run_feed(app, state, context, std::move(source), std::move(stop_rx));
  });
  state->depth_task = std::move(depth_task);

  auto trades_task = rt::spawn(app.executor, [app, state, feed, trades_rx = std::move(trades_rx),
                                              stop_rx = std::move(trades_stop_rx)]() mutable {
    return run_trade_publisher(app, state, feed, std::move(trades_rx), std::move(stop_rx));
  });
  state->trades_task = std::move(trades_task);
  co_return std::expected<void, ConnectError>();
}

asio::awaitable<void> reconnect(AppHandle app, std::shared_ptr<AppState> state,
                                std::string symbol, std::uint64_t generation, std::string reason,
                                std::chrono::seconds delay) {
  auto& log = logging::gui();
  auto ex = co_await asio::this_coro::executor;
  auto wake = std::make_shared<rt::Notifier>(ex);
  state->reconnect_wake = wake;
  auto gone = [&] { return state->generation != generation; };
  // Said once the user's action has ended the retries: nothing is tried after this line.
  auto give_up = [&] { log.info("Reconnect to {} stopped: the user acted", symbol); };

  for (std::uint32_t attempt = 1;; ++attempt) {
    if (attempt > 1) {
      auto feed_guard = co_await state->feed_lock.lock();
      if (gone()) {
        give_up();
        co_return;
      }
      auto status = status_of(*state, FeedState::Reconnecting);
      status.reason = reason;
      status.retry_in = static_cast<std::uint32_t>(delay.count());
      status.attempt = attempt;
      publish_status(app, *state, std::move(status));
    }
    asio::steady_timer timer(ex, delay);
    while (!gone() && !std::exchange(state->retry_requested, false) &&
           timer.expiry() > asio::steady_timer::clock_type::now()) {
      co_await (timer.async_wait(asio::use_awaitable) || wake->wait());
    }
    if (gone()) {
      give_up();
      co_return;
    }
    auto started = co_await start_feed(app, state, symbol, generation, true);
    // A "Retry now" while this try ran asked for what it did.
    state->retry_requested = false;
    if (started) co_return;
    if (started.error().superseded) {
      give_up();
      co_return;
    }
    reason = std::move(started.error().text);
    delay = ReconnectPace::after(delay);
    log.warn("Reconnect to {} failed: {}; next try in {} s", symbol, reason, delay.count());
  }
}

}  // namespace

asio::awaitable<std::expected<void, std::string>> connect_inner(AppHandle app,
                                                                std::shared_ptr<AppState> state,
                                                                std::string symbol) {
  const std::uint64_t generation = begin_user_action(*state);
  auto started = co_await start_feed(app, state, symbol, generation, false);
  if (started) co_return std::expected<void, std::string>();
  {
    auto feed_guard = co_await state->feed_lock.lock();
    if (state->generation == generation) {
      auto status = status_of(*state, FeedState::Disconnected);
      status.reason = started.error().text;
      publish_status(app, *state, std::move(status));
    }
  }
  co_return std::unexpected(std::move(started.error().text));
}

asio::awaitable<void> disconnect_feed(AppHandle app, std::shared_ptr<AppState> state) {
  begin_user_action(*state);
  auto feed_guard = co_await state->feed_lock.lock();
  co_await stop_feed(app, *state);
  publish_status(app, *state, status_of(*state, FeedState::Disconnected));
  app.shell->set_title(kProductName);
}

std::optional<AfterFeedEnd> after_feed_end(FeedEnd::Kind kind, bool user_acted) {
  using Kind = FeedEnd::Kind;
  if (kind == Kind::Stopped) return std::nullopt;
  const bool retry = !user_acted && (kind == Kind::Lost || kind == Kind::DataLost);
  if (!retry) return AfterFeedEnd{FeedState::Disconnected, std::nullopt};
  // Subscriptions the gateway dropped while its link stayed up are asked for again at once.
  const auto delay = kind == Kind::DataLost ? std::chrono::seconds(0) : ReconnectPace::kFirstDelay;
  return AfterFeedEnd{FeedState::Reconnecting, delay};
}

namespace {

// The running feed `feed` ended without the user. Stops its prints and shows the reason; a
// reconnect to the same symbol follows when the end calls for one (and the user has not acted
// since), at the reconnect pace, until a connect succeeds.
asio::awaitable<void> end_feed(AppHandle app, std::shared_ptr<AppState> state,
                               const FeedContext& feed, FeedEnd end) {
  auto feed_guard = co_await state->feed_lock.lock();
  if (running_feed(*state) != feed.feed) co_return;
  const auto after = after_feed_end(end.kind, state->generation != feed.generation);
  if (!after) co_return;
  // The depth task is the caller: only the prints are stopped here.
  send_stop(*state);
  co_await stop_task(state->trades_task);
  mark_stopped(state->status);
  app.shell->begin_feed(0);
  app.shell->set_title(kProductName);

  auto status = status_of(*state, after->shown);
  status.reason = end.reason;
  std::chrono::seconds delay{};
  if (after->retry_after) {
    delay = state->reconnect_pace.lost(ReconnectPace::Clock::now(), *after->retry_after);
    status.retry_in = static_cast<std::uint32_t>(delay.count());
    status.attempt = 1;
    logging::gui().warn("IBKR connection lost: {}; reconnecting in {} s", end.reason,
                        delay.count());
  }
  publish_status(app, *state, std::move(status));
  if (after->retry_after) {
    rt::spawn(app.executor, [app, state, symbol = state->symbol.value_or(std::string()),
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
  if (running_feed(*state) != feed) co_return;
  publish_status(app, *state, status_of(*state, now));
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
