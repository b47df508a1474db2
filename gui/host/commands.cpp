/*
 * Turns a command name and its JSON arguments into a coroutine that answers with JSON text or an
 * error text. bind_command does the checking and returns a closure, so AppState stays untouched
 * until that closure is called and its coroutine runs. Connect and disconnect hand over to the
 * connect flow, while set_depth and retry_now leave values and flags in AppState for the feed's
 * and the reconnect's tasks to pick up. The window commands suspend in window_op until the shell
 * calls back.
 */
#include "commands.hpp"

#include "connect_flow.hpp"
#include "logging/logging.hpp"
#include "page_protocol.hpp"
#include "symbol.hpp"

#include <algorithm>
#include <asio/async_result.hpp>
#include <asio/dispatch.hpp>
#include <asio/use_awaitable.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace ostrel::gui {

namespace {

constexpr const char* kNull = "null";

CommandResult ok_null() { return std::string(kNull); }

// Bridges a window operation's completion callback (called on the window system's thread) back
// onto the awaiting task's executor.
asio::awaitable<std::optional<std::string>> window_op(
    const std::function<void(Shell::Done)>& start) {
  // The caller's `start` is held by reference throughout, so it must live until the coroutine
  // resumes.
  co_return co_await asio::async_initiate<decltype(asio::use_awaitable),
                                          void(std::optional<std::string>)>(
      [&start](auto handler) {
        // The handler of use_awaitable can only be moved; behind a shared pointer the callback can
        // be copied, as a std::function requires.
        auto shared = std::make_shared<decltype(handler)>(std::move(handler));
        start([shared](std::optional<std::string> error) {
          // This is the awaiting coroutine's executor. Calling the handler directly would resume
          // the command on the window's thread, where it could touch AppState alongside the
          // runtime's thread.
          auto ex = asio::get_associated_executor(*shared);
          asio::dispatch(ex, [shared, error = std::move(error)]() mutable {
            (*shared)(std::move(error));
          });
        });
      },
      asio::use_awaitable);
}

CommandResult from_window_op(std::optional<std::string> error) {
  if (error) return std::unexpected(std::move(*error));
  return ok_null();
}

// A connect the page asked for that failed is said in the log as well as on the page.
CommandResult logged(const std::string& symbol, std::expected<void, std::string> result) {
  if (result) return ok_null();
  logging::gui().error("Connect to {} failed: {}", symbol, result.error());
  return std::unexpected(std::move(result.error()));
}

}  // namespace

asio::awaitable<CommandResult> connect(AppHandle app, std::shared_ptr<AppState> state,
                                       std::string symbol, std::optional<std::uint16_t> port) {
  std::string normalized = normalize_symbol(symbol);
  if (normalized.empty()) co_return std::unexpected(std::string("Symbol cannot be empty"));
  // Set before connect_inner, which reads the endpoint when it opens the connection. The port
  // stays chosen even if this connect fails, but an empty symbol is refused before it can change
  // anything.
  if (port) state->endpoint.port = *port;
  auto result = co_await connect_inner(app, std::move(state), normalized);
  co_return logged(normalized, std::move(result));
}

asio::awaitable<CommandResult> disconnect(AppHandle app, std::shared_ptr<AppState> state) {
  co_await disconnect_feed(app, std::move(state));
  co_return ok_null();
}

// A deeper book is asked of the running feed's own connection by its depth publisher, once the
// depth stands still: a change of depth never reconnects.
asio::awaitable<CommandResult> set_depth(std::shared_ptr<AppState> state, std::uint64_t depth) {
  // Values below the minimum, zero included, are raised to it rather than refused.
  state->depth = std::max<std::uint64_t>(depth, page_protocol::kDepthMin);
  state->depth_changed = true;
  co_return ok_null();
}

// Temporaries are kept out of co_await expressions: g++ 12 mishandles some of them there.
asio::awaitable<CommandResult> set_always_on_top(AppHandle app, bool enabled) {
  // A named local lives in the coroutine frame across the wait, and so do the parameters it
  // captures by reference.
  const std::function<void(Shell::Done)> start = [&](Shell::Done done) {
    app.shell->set_always_on_top(enabled, std::move(done));
  };
  auto error = co_await window_op(start);
  co_return from_window_op(std::move(error));
}

asio::awaitable<CommandResult> close_window(AppHandle app) {
  const std::function<void(Shell::Done)> start = [&](Shell::Done done) {
    app.shell->close_window(std::move(done));
  };
  auto error = co_await window_op(start);
  co_return from_window_op(std::move(error));
}

asio::awaitable<CommandResult> get_state(std::shared_ptr<AppState> state) {
  // A page asks when it loads, maybe long after the last emission: the next tick sends it the
  // book.
  state->depth_changed = true;
  // Read in one turn of the thread: every fact as of the same moment.
  StatePayload p;
  p.status = state->status;
  // Copied from the status, so the two fields cannot disagree.
  p.connected = p.status.connected;
  p.symbol = state->symbol;
  p.depth = state->depth;
  // start_feed sets this only after the gateway has accepted the connect, so a page that loads
  // during a connect still gets the earlier value.
  p.ibkr_rows = state->ibkr_rows;
  p.company_info = state->company_info;
  p.venue_coverage = state->venue_coverage;
  p.tape_end = state->tape_end;
  // Asked of the recorder now; the copy inside the status dates from the last status published.
  p.recording = state->recording();
  p.tape.assign(state->tape.prints().begin(), state->tape.prints().end());
  co_return to_json(p);
}

asio::awaitable<CommandResult> retry_now(std::shared_ptr<AppState> state) {
  // A flag left set in another state would make a later reconnect skip its first delay.
  if (state->status.state != FeedState::Reconnecting) {
    co_return std::unexpected(std::string("No reconnect is waiting"));
  }
  state->retry_requested = true;
  // The wake only makes the waiting loop look at the flag again. Just after a feed is lost, the
  // status can already read reconnecting before the reconnect task has stored its notifier; the
  // flag alone then makes that task try without waiting.
  if (state->reconnect_wake) state->reconnect_wake->notify();
  co_return ok_null();
}

std::expected<CommandTask, std::string> bind_command(AppHandle app, std::shared_ptr<AppState> state,
                                                     const std::string& command,
                                                     const std::string& args_json) {
  using Json = nlohmann::json;
  // Empty text counts as no arguments. With exceptions off, malformed text yields a discarded
  // value, which the next check refuses along with arrays and plain values.
  Json args = Json::parse(args_json.empty() ? std::string("{}") : args_json, nullptr, false);
  if (args.is_discarded() || !args.is_object()) {
    return std::unexpected(fmt::format("invalid arguments for command {}: expected a JSON object", command));
  }
  // The pointer returned leads into `args`, which ends with this function, so each branch copies
  // the value into its closure.
  auto argument = [&](const char* name, auto check,
                      const char* type) -> std::expected<const Json*, std::string> {
    auto it = args.find(name);
    if (it == args.end()) {
      return std::unexpected(fmt::format("command {} missing required key {}", command, name));
    }
    if (!check(*it)) {
      return std::unexpected(
          fmt::format("invalid type for key {} of command {}: expected {}", name, command, type));
    }
    return &*it;
  };

  if (command == "connect") {
    auto symbol = argument("symbol", [](const Json& j) { return j.is_string(); }, "a string");
    if (!symbol) return std::unexpected(symbol.error());
    // Optional: a port of the same host, for this run.
    std::optional<std::uint16_t> port;
    // Without the key the endpoint stays as it is; a key holding null is present and fails the
    // type check.
    if (args.contains("port")) {
      auto given = argument(
          "port",
          [](const Json& j) {
            // The range is checked on 64 bits before the narrowing below: 70000 would otherwise
            // become port 4464. Negative and fractional numbers fail the unsigned test, 0 the
            // lower bound.
            return j.is_number_unsigned() && j.get<std::uint64_t>() >= 1 &&
                   j.get<std::uint64_t>() <= 65535;
          },
          "an integer from 1 to 65535");
      if (!given) return std::unexpected(given.error());
      port = static_cast<std::uint16_t>((*given)->get<std::uint64_t>());
    }
    // A plain lambda, not a coroutine: connect copies the captures into its own frame, so the task
    // does not depend on the closure staying alive.
    return [app, state, s = (*symbol)->get<std::string>(), port]() {
      return connect(app, state, s, port);
    };
  }
  if (command == "disconnect") {
    return [app, state]() { return disconnect(app, state); };
  }
  if (command == "set_depth") {
    // The parser stores 5 as unsigned, but -5 as signed and 5.0 as floating point, so both of
    // those are refused.
    auto depth = argument(
        "depth", [](const Json& j) { return j.is_number_unsigned(); }, "a non-negative integer");
    if (!depth) return std::unexpected(depth.error());
    return [state, d = (*depth)->get<std::uint64_t>()]() { return set_depth(state, d); };
  }
  if (command == "set_always_on_top") {
    auto enabled = argument("enabled", [](const Json& j) { return j.is_boolean(); }, "a boolean");
    if (!enabled) return std::unexpected(enabled.error());
    return [app, e = (*enabled)->get<bool>()]() { return set_always_on_top(app, e); };
  }
  if (command == "get_state") {
    return [state]() { return get_state(state); };
  }
  if (command == "close_window") {
    return [app]() { return close_window(app); };
  }
  if (command == "retry_now") {
    return [state]() { return retry_now(state); };
  }
  // Reached only with well-formed arguments: an unknown command with malformed JSON gets the
  // arguments error instead.
  return std::unexpected(fmt::format("command {} not found", command));
}

}  // namespace ostrel::gui
