#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/experimental/concurrent_channel.hpp>
#include <asio/use_awaitable.hpp>

#include <optional>
#include <utility>
#include <variant>

namespace ostrel::rt {

// An asynchronous mutex owning its value: waiting for it suspends the task, never a thread.
// A single token travels through a channel of capacity one; holding the token is holding the lock.
template <class T = std::monostate>
class Mutex {
 public:
  class Guard {
   public:
    Guard(Guard&& other) noexcept : owner_(std::exchange(other.owner_, nullptr)) {}
    Guard& operator=(Guard&& other) noexcept {
      if (this != &other) {
        release();
        owner_ = std::exchange(other.owner_, nullptr);
      }
      return *this;
    }
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    ~Guard() { release(); }

    T& operator*() const { return owner_->value_; }
    T* operator->() const { return &owner_->value_; }

    void release() {
      if (owner_ != nullptr) std::exchange(owner_, nullptr)->unlock();
    }

   private:
    friend class Mutex;
    explicit Guard(Mutex* owner) : owner_(owner) {}
    Mutex* owner_;
  };

  template <class... A>
  explicit Mutex(asio::any_io_executor ex, A&&... args)
      : token_(std::move(ex), 1), value_(std::forward<A>(args)...) {
    token_.try_send(asio::error_code{}, true);
  }
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  asio::awaitable<Guard> lock() {
    if (auto guard = try_lock()) co_return std::move(*guard);
    co_await token_.async_receive(asio::use_awaitable);
    co_return Guard(this);
  }

  std::optional<Guard> try_lock() {
    if (token_.try_receive([](asio::error_code, bool) {})) return Guard(this);
    return std::nullopt;
  }

 private:
  void unlock() { token_.try_send(asio::error_code{}, true); }

  asio::experimental::concurrent_channel<void(asio::error_code, bool)> token_;
  T value_;
};

}  // namespace ostrel::rt
