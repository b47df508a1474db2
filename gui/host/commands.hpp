#pragma once

#include <asio/awaitable.hpp>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "app_state.hpp"

namespace ostrel::gui {

// A command's answer: the result as JSON text, or the error text.
using CommandResult = std::expected<std::string, std::string>;

// With a port, this connect and every later one (reconnects too) go to that port of the same
// host, for this run.
asio::awaitable<CommandResult> connect(AppHandle app, std::shared_ptr<AppState> state,
                                       std::string symbol,
                                       std::optional<std::uint16_t> port = std::nullopt);
asio::awaitable<CommandResult> disconnect(AppHandle app, std::shared_ptr<AppState> state);
asio::awaitable<CommandResult> set_depth(std::shared_ptr<AppState> state, std::uint64_t depth);
asio::awaitable<CommandResult> set_always_on_top(AppHandle app, bool enabled);
asio::awaitable<CommandResult> get_state(std::shared_ptr<AppState> state);
// A reconnect waiting for its next try tries at once; an error when none waits.
asio::awaitable<CommandResult> retry_now(std::shared_ptr<AppState> state);
asio::awaitable<CommandResult> close_window(AppHandle app);

// Checks the command name and its arguments (a JSON object as text) and, when they are right,
// yields the work to run as a task of its own; otherwise the rejection text, and nothing runs.
using CommandTask = std::function<asio::awaitable<CommandResult>()>;
std::expected<CommandTask, std::string> bind_command(AppHandle app, std::shared_ptr<AppState> state,
                                                     const std::string& command,
                                                     const std::string& args_json);

}  // namespace ostrel::gui
