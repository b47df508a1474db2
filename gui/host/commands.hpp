#pragma once

#include "app_state.hpp"

#include <asio/awaitable.hpp>

#include <expected>
#include <memory>
#include <string>

namespace ostrel::gui {

// A command's answer: the result as JSON text, or the error text.
using CommandResult = std::expected<std::string, std::string>;

asio::awaitable<CommandResult> connect(AppHandle app, std::shared_ptr<AppState> state,
                                       std::string symbol);
asio::awaitable<CommandResult> disconnect(AppHandle app, std::shared_ptr<AppState> state);
asio::awaitable<CommandResult> set_depth(std::shared_ptr<AppState> state, std::uint64_t depth);
asio::awaitable<CommandResult> set_always_on_top(AppHandle app, bool enabled);
asio::awaitable<CommandResult> get_state(std::shared_ptr<AppState> state);
asio::awaitable<CommandResult> close_window(AppHandle app);

// Checks the command name and its arguments (a JSON object as text) and, when they are right,
// yields the work to run as a task of its own; otherwise the rejection text, and nothing runs.
using CommandTask = std::function<asio::awaitable<CommandResult>()>;
std::expected<CommandTask, std::string> bind_command(AppHandle app, std::shared_ptr<AppState> state,
                                                     const std::string& command,
                                                     const std::string& args_json);

}  // namespace ostrel::gui
