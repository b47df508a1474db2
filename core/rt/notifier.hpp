#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/experimental/concurrent_channel.hpp>
#include <asio/use_awaitable.hpp>

namespace ostrel::rt {

// An auto-reset event usable from any thread. notify() coalesces: several notifications before a
// wait wake it once. Waiters must re-check their condition after waking (wake-ups may be spurious),
// which is what keeps the primitives built on it lossless.
class Notifier {
 public:
  explicit Notifier(asio::any_io_executor ex) : tokens_(std::move(ex), 1) {}

  void notify() { tokens_.try_send(asio::error_code{}, true); }

  asio::awaitable<void> wait() { co_await tokens_.async_receive(asio::use_awaitable); }

 private:
  asio::experimental::concurrent_channel<void(asio::error_code, bool)> tokens_;
};

}  // namespace ostrel::rt
