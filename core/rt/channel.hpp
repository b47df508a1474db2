#pragma once

#include "rt/notifier.hpp"

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include <cstddef>
#include <deque>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace ostrel::rt {

namespace detail {

template <class T>
struct ChannelState {
  ChannelState(asio::any_io_executor ex, std::size_t cap)
      : capacity(cap), data_ready(ex), space_ready(ex) {}

  std::mutex mutex;
  std::deque<T> queue;
  std::size_t capacity;
  bool sender_alive = true;
  bool receiver_alive = true;
  Notifier data_ready;
  Notifier space_ready;
};

}  // namespace detail

// Sending end of a bounded FIFO channel. Dropping it ends the stream, but the receiver sees the
// end only after every value sent before it: closing never discards buffered values.
template <class T>
class Sender {
 public:
  explicit Sender(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) {}
  Sender(Sender&&) noexcept = default;
  Sender& operator=(Sender&& other) noexcept {
    if (this != &other) {
      close();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ~Sender() { close(); }

  // Waits for room when the channel is full. False when the receiver is gone; the value is dropped.
  asio::awaitable<bool> send(T value) {
    for (;;) {
      bool was_empty = false;
      {
        std::lock_guard lock(state_->mutex);
        if (!state_->receiver_alive) co_return false;
        if (state_->queue.size() < state_->capacity) {
          was_empty = state_->queue.empty();
          state_->queue.push_back(std::move(value));
          if (!was_empty) co_return true;
        }
      }
      if (was_empty) {
        state_->data_ready.notify();
        co_return true;
      }
      co_await state_->space_ready.wait();
    }
  }

  bool receiver_alive() const {
    std::lock_guard lock(state_->mutex);
    return state_->receiver_alive;
  }

  // Completes when the receiver may have gone or room may have appeared (possibly spuriously);
  // not to be used while a send() waits.
  asio::awaitable<void> wait() { co_await state_->space_ready.wait(); }

  // Completes once the receiver is gone; not to be used while a send() waits.
  asio::awaitable<void> wait_receiver_gone() {
    while (receiver_alive()) co_await wait();
  }

 private:
  void close() {
    if (!state_) return;
    {
      std::lock_guard lock(state_->mutex);
      state_->sender_alive = false;
    }
    state_->data_ready.notify();
  }

  std::shared_ptr<detail::ChannelState<T>> state_;
};

enum class TryReceive { Value, Empty, Closed };

// Receiving end. Dropping it makes every later send fail and discards what is buffered.
template <class T>
class Receiver {
 public:
  explicit Receiver(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) {}
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&& other) noexcept {
    if (this != &other) {
      close();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ~Receiver() { close(); }

  // Takes one value if there is one; Closed only once the sender is gone and the queue drained.
  TryReceive try_receive(std::optional<T>& out) {
    bool was_full = false;
    TryReceive r;
    {
      std::lock_guard lock(state_->mutex);
      r = pop_locked(out, was_full);
    }
    if (was_full) state_->space_ready.notify();
    return r;
  }

  // Moves up to max values into out (appending); returns the outcome of the first attempt.
  template <class Container>
  TryReceive try_receive_many(Container& out, std::size_t max) {
    bool was_full = false;
    {
      std::lock_guard lock(state_->mutex);
      auto& q = state_->queue;
      if (q.empty()) return state_->sender_alive ? TryReceive::Empty : TryReceive::Closed;
      was_full = q.size() >= state_->capacity;
      const std::size_t n = std::min(max, q.size());
      for (std::size_t i = 0; i < n; ++i) {
        out.push_back(std::move(q.front()));
        q.pop_front();
      }
    }
    if (was_full) state_->space_ready.notify();
    return TryReceive::Value;
  }

  // The next value, or nullopt at the end of the stream.
  asio::awaitable<std::optional<T>> receive() {
    for (;;) {
      std::optional<T> out;
      if (try_receive(out) != TryReceive::Empty) co_return out;
      co_await state_->data_ready.wait();
    }
  }

  // Completes when a value or the end may be available (possibly spuriously); consumes nothing.
  asio::awaitable<void> wait() { co_await state_->data_ready.wait(); }

 private:
  TryReceive pop_locked(std::optional<T>& out, bool& was_full) {
    auto& q = state_->queue;
    if (q.empty()) return state_->sender_alive ? TryReceive::Empty : TryReceive::Closed;
    was_full = q.size() >= state_->capacity;
    out.emplace(std::move(q.front()));
    q.pop_front();
    return TryReceive::Value;
  }

  void close() {
    if (!state_) return;
    std::deque<T> dropped;
    {
      std::lock_guard lock(state_->mutex);
      state_->receiver_alive = false;
      dropped.swap(state_->queue);
    }
    state_->space_ready.notify();
  }

  std::shared_ptr<detail::ChannelState<T>> state_;
};

inline constexpr std::size_t kUnbounded = std::numeric_limits<std::size_t>::max();

template <class T>
std::pair<Sender<T>, Receiver<T>> make_channel(asio::any_io_executor ex, std::size_t capacity) {
  auto state = std::make_shared<detail::ChannelState<T>>(std::move(ex), capacity);
  return {Sender<T>(state), Receiver<T>(state)};
}

}  // namespace ostrel::rt
