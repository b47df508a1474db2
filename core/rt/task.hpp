#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/experimental/concurrent_channel.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/experimental/as_tuple.hpp>

#include <atomic>
#include <exception>
#include <memory>
#include <utility>

namespace ostrel::rt {

namespace detail {

struct TaskState {
  explicit TaskState(asio::any_io_executor ex) : executor(std::move(ex)), done(executor, 0) {}

  asio::any_io_executor executor;
  asio::cancellation_signal signal;  // touched only on the executor
  // Closed when the task has ended; a closed channel wakes every waiter at once.
  asio::experimental::concurrent_channel<void(asio::error_code, bool)> done;
  // Read by other threads too (tests waiting for an end).
  std::atomic<bool> finished{false};
};

void report_task_failure(std::exception_ptr error);

}  // namespace detail

// Handle of a spawned task. Dropping it detaches the task without stopping it.
class TaskHandle {
 public:
  TaskHandle() = default;
  explicit TaskHandle(std::shared_ptr<detail::TaskState> state) : state_(std::move(state)) {}

  // Asks the task to stop at its next wait point; it ends without further effect.
  void abort() const {
    if (!state_) return;
    asio::post(state_->executor, [state = state_] {
      if (!state->finished.load()) state->signal.emit(asio::cancellation_type::all);
    });
  }

  // Completes once the task has ended, however it ended.
  asio::awaitable<void> join() const {
    if (!state_ || state_->finished.load()) co_return;
    co_await state_->done.async_receive(asio::experimental::as_tuple(asio::use_awaitable));
  }

  bool finished() const { return !state_ || state_->finished.load(); }

 private:
  std::shared_ptr<detail::TaskState> state_;
};

// Starts f() (a callable returning asio::awaitable<void>) as a task of its own on the runtime.
// Tasks take turns on its one thread: a task needs no strand of its own.
// The callable is kept alive for the whole run, so lambda captures are safe to use.
template <class F>
TaskHandle spawn(const asio::any_io_executor& ex, F&& f) {
  auto state = std::make_shared<detail::TaskState>(ex);
  asio::co_spawn(state->executor, std::forward<F>(f),
                 asio::bind_cancellation_slot(state->signal.slot(),
                                              [state](std::exception_ptr error) {
                                                state->finished.store(true);
                                                state->done.close();
                                                if (error) detail::report_task_failure(error);
                                              }));
  return TaskHandle(std::move(state));
}

}  // namespace ostrel::rt
