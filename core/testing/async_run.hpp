#pragma once

#include <asio/awaitable.hpp>
#include <chrono>
#include <exception>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "rt/runtime.hpp"
#include "rt/task.hpp"
#include "testing/log_capture.hpp"

namespace ostrel::testing {

// Starts f() (a callable returning asio::awaitable<T>) as a task; the future carries its result.
template <class F>
auto start_task(rt::Runtime& runtime, F f) {
  using T = typename std::invoke_result_t<F&>::value_type;
  auto promise = std::make_shared<std::promise<T>>();
  auto future = promise->get_future();
  rt::spawn(runtime.executor(), [f = std::move(f), promise]() mutable -> asio::awaitable<void> {
    try {
      if constexpr (std::is_void_v<T>) {
        co_await f();
        promise->set_value();
      } else {
        promise->set_value(co_await f());
      }
    } catch (...) {
      promise->set_exception(std::current_exception());
    }
  });
  return future;
}

// Runs f() as a task and blocks the calling thread until it ends.
template <class F>
auto run_blocking(rt::Runtime& runtime, F f,
                  std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
  auto future = start_task(runtime, std::move(f));
  if (future.wait_for(timeout) != std::future_status::ready) {
    throw std::runtime_error("task did not finish in time");
  }
  return future.get();
}

// Waits until a captured line contains `text`; lines written by background tasks come late.
inline bool wait_for_line(const LogCapture& logs, std::string_view text,
                          std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    for (const auto& line : logs.lines()) {
      if (line.find(text) != std::string::npos) return true;
    }
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

}  // namespace ostrel::testing
