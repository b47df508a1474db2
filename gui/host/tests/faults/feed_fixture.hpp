#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "app_state.hpp"
#include "commands.hpp"
#include "config/args.hpp"
#include "recording_shell.hpp"
#include "rt/runtime.hpp"
#include "rt/task.hpp"
#include "simgw/server.hpp"
#include "testing/log_capture.hpp"

namespace ostrel::gui::testing {

// The host's state and page commands on a runtime of their own, against an in-process simulated
// gateway on loopback. Unlike the Host, it lets a test reach into the shared state: the connect
// lock, the book and its lock.
class FeedFixture : public ::testing::Test {
 protected:
  using Clock = std::chrono::steady_clock;

  struct Answer {
    bool ok = false;
    std::string text;
    std::chrono::milliseconds took{0};
  };

  // A feed left running would end with its tasks suspended on one another, which the leak
  // checker reports at exit: stop it first, as the disconnect command does.
  void TearDown() override {
    if (state_) disconnect();
    runtime_.stop();
  }

  // Starts (or replaces) the gateway; keeps the port of the first one, so the host's fixed
  // address reaches the replacement.
  void start_gateway(simgw::Options options = {}) {
    gateway_.reset();
    if (port_ != 0) options.port = port_;
    gateway_ = std::make_unique<simgw::Server>(options);
    port_ = gateway_->port();
  }

  void start_host(config::Args args) {
    state_ = std::make_shared<AppState>(runtime_.executor(), std::move(args));
    app_ = AppHandle{&shell_, runtime_.executor()};
  }

  config::Args args_for_gateway() const {
    config::Args args = config::default_args();
    args.host = "127.0.0.1";
    args.port = port_;
    args.client_id = 7;
    return args;
  }

  // Runs a command to its answer, timed.
  Answer run(std::function<asio::awaitable<CommandResult>()> command,
             std::chrono::seconds timeout = std::chrono::seconds(60)) {
    auto promise = std::make_shared<std::promise<CommandResult>>();
    auto future = promise->get_future();
    const auto start = Clock::now();
    rt::spawn(runtime_.executor(),
              [command = std::move(command), promise]() -> asio::awaitable<void> {
                promise->set_value(co_await command());
              });
    if (future.wait_for(timeout) != std::future_status::ready) {
      ADD_FAILURE() << "the command did not answer";
      return {};
    }
    const auto result = future.get();
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
    return result ? Answer{true, *result, took} : Answer{false, result.error(), took};
  }

  Answer connect(const std::string& symbol) {
    return run([this, symbol] { return gui::connect(app_, state_, symbol); });
  }
  Answer disconnect() {
    return run([this] { return gui::disconnect(app_, state_); });
  }
  nlohmann::json state() {
    return nlohmann::json::parse(run([this] { return gui::get_state(state_); }).text);
  }

  // Reads the book on the runtime's thread, from a task of its own.
  template <class F>
  auto with_book(F f) {
    auto promise = std::make_shared<std::promise<std::invoke_result_t<F&, book::DepthBook&>>>();
    auto future = promise->get_future();
    rt::spawn(runtime_.executor(), [this, f = std::move(f), promise]() -> asio::awaitable<void> {
      promise->set_value(f(state_->book));
      co_return;
    });
    return future.get();
  }

  // Polls the book until pred holds or the timeout passes.
  bool wait_for_book(const std::function<bool(const book::DepthBook&)>& pred,
                     std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    const auto deadline = Clock::now() + timeout;
    for (;;) {
      if (with_book([&](book::DepthBook& b) { return pred(b); })) return true;
      if (Clock::now() >= deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }

  bool connect_lock_free() { return state_->connect_lock.try_lock().has_value(); }

  std::vector<nlohmann::json> statuses() const {
    std::vector<nlohmann::json> out;
    for (const auto& e : shell_.events("connection-status")) out.push_back(e.payload());
    return out;
  }

  bool wait_for_status(bool connected,
                       std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    return shell_.wait_for(
        [&](const auto& events) {
          return std::ranges::any_of(events, [&](const RecordingShell::Event& e) {
            return e.name == "connection-status" && e.payload()["connected"] == connected;
          });
        },
        timeout);
  }

  bool has_line(const std::string& text) const {
    const auto lines = logs_.lines();
    return std::ranges::find(lines, text) != lines.end();
  }
  bool has_line_starting(const std::string& prefix) const {
    const auto lines = logs_.lines();
    return std::ranges::any_of(lines, [&](const std::string& l) { return l.starts_with(prefix); });
  }
  bool wait_for_line_starting(const std::string& prefix,
                              std::chrono::milliseconds timeout = std::chrono::seconds(10)) const {
    const auto deadline = Clock::now() + timeout;
    while (!has_line_starting(prefix)) {
      if (Clock::now() >= deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
  }
  std::size_t count_lines_starting(const std::string& prefix) const {
    const auto lines = logs_.lines();
    return static_cast<std::size_t>(
        std::ranges::count_if(lines, [&](const std::string& l) { return l.starts_with(prefix); }));
  }

  ostrel::testing::LogCapture logs_;
  RecordingShell shell_;
  std::unique_ptr<simgw::Server> gateway_;
  std::uint16_t port_ = 0;
  // After the shell and the log capture: tasks still held by the runtime are destroyed first.
  rt::Runtime runtime_;
  std::shared_ptr<AppState> state_;
  AppHandle app_;
};

}  // namespace ostrel::gui::testing
