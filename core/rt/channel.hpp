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
      : capacity(cap),
        data_ready(std::make_shared<Notifier>(ex)),
        space_ready(std::make_shared<Notifier>(ex)) {}

  std::mutex mutex;
  std::deque<T> queue;
  std::size_t capacity;
  bool sender_alive = true;
  bool receiver_alive = true;
  // Swapped under the mutex (wake_with); a notifier copies the pointer there and calls it after.
  std::shared_ptr<Notifier> data_ready;
  std::shared_ptr<Notifier> space_ready;
};

}  // namespace detail

enum class TrySend { Sent, Full, Gone };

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
      std::shared_ptr<Notifier> data;
      std::shared_ptr<Notifier> space;
      {
        std::lock_guard lock(state_->mutex);
        if (!state_->receiver_alive) co_return false;
        if (state_->queue.size() < state_->capacity) {
          if (state_->queue.empty()) data = state_->data_ready;
          state_->queue.push_back(std::move(value));
          if (!data) co_return true;
        } else {
          space = state_->space_ready;
        }
      }
      if (data) {
        data->notify();
        co_return true;
      }
      co_await space->wait();
    }
  }

  // send() without the wait: on Full the value is left as it was; on Gone it is dropped.
  TrySend try_send(T& value) {
    std::shared_ptr<Notifier> wake;
    {
      std::lock_guard lock(state_->mutex);
      if (!state_->receiver_alive) return TrySend::Gone;
      if (state_->queue.size() >= state_->capacity) return TrySend::Full;
      if (state_->queue.empty()) wake = state_->data_ready;
      state_->queue.push_back(std::move(value));
    }
    if (wake) wake->notify();
    return TrySend::Sent;
  }

  // Sends values[from...] in order under one lock and with one wake-up, as many as there is room
  // for; `from` moves past what was sent. Sent once all are in; Full leaves the rest; on Gone
  // the rest are dropped.
  template <class Container>
  TrySend try_send_many(Container& values, std::size_t& from) {
    std::shared_ptr<Notifier> wake;
    TrySend outcome = TrySend::Sent;
    {
      std::lock_guard lock(state_->mutex);
      if (!state_->receiver_alive) return TrySend::Gone;
      auto& q = state_->queue;
      if (q.empty() && from < values.size()) wake = state_->data_ready;
      while (from < values.size() && q.size() < state_->capacity) {
        q.push_back(std::move(values[from++]));
      }
      if (from < values.size()) outcome = TrySend::Full;
    }
    if (wake) wake->notify();
    return outcome;
  }

  // From now on this end's wake-ups (room, receiver gone) go to `wake`, which its task may share
  // with other sources to wait for all of them at once. A wake-up left on the old notifier is not
  // lost as long as the task looks before it waits.
  void wake_with(std::shared_ptr<Notifier> wake) {
    std::lock_guard lock(state_->mutex);
    state_->space_ready = std::move(wake);
  }

  bool receiver_alive() const {
    std::lock_guard lock(state_->mutex);
    return state_->receiver_alive;
  }

  // Completes when the receiver may have gone or room may have appeared (possibly spuriously);
  // not to be used while a send() waits.
  asio::awaitable<void> wait() { co_await state_->space_ready->wait(); }

  // Completes once the receiver is gone; not to be used while a send() waits.
  asio::awaitable<void> wait_receiver_gone() {
    while (receiver_alive()) co_await wait();
  }

 private:
  void close() {
    if (!state_) return;
    std::shared_ptr<Notifier> wake;
    {
      std::lock_guard lock(state_->mutex);
      state_->sender_alive = false;
      wake = state_->data_ready;
    }
    wake->notify();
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
    std::shared_ptr<Notifier> wake;
    TryReceive r;
    {
      std::lock_guard lock(state_->mutex);
      bool was_full = false;
      r = pop_locked(out, was_full);
      if (was_full) wake = state_->space_ready;
    }
    if (wake) wake->notify();
    return r;
  }

  // Moves up to max values into out (appending); returns the outcome of the first attempt.
  template <class Container>
  TryReceive try_receive_many(Container& out, std::size_t max) {
    std::shared_ptr<Notifier> wake;
    {
      std::lock_guard lock(state_->mutex);
      auto& q = state_->queue;
      if (q.empty()) return state_->sender_alive ? TryReceive::Empty : TryReceive::Closed;
      if (q.size() >= state_->capacity) wake = state_->space_ready;
      const std::size_t n = std::min(max, q.size());
      for (std::size_t i = 0; i < n; ++i) {
        out.push_back(std::move(q.front()));
        q.pop_front();
      }
    }
    if (wake) wake->notify();
    return TryReceive::Value;
  }

  // The next value, or nullopt at the end of the stream.
  asio::awaitable<std::optional<T>> receive() {
    for (;;) {
      std::optional<T> out;
      if (try_receive(out) != TryReceive::Empty) co_return out;
      co_await state_->data_ready->wait();
    }
  }

  // Completes when a value or the end may be available (possibly spuriously); consumes nothing.
  asio::awaitable<void> wait() { co_await state_->data_ready->wait(); }

  // From now on this end's wake-ups (a value, the end) go to `wake`; see Sender::wake_with.
  void wake_with(std::shared_ptr<Notifier> wake) {
    std::lock_guard lock(state_->mutex);
    state_->data_ready = std::move(wake);
  }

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
    std::shared_ptr<Notifier> wake;
    {
      std::lock_guard lock(state_->mutex);
      state_->receiver_alive = false;
      dropped.swap(state_->queue);
      wake = state_->space_ready;
    }
    wake->notify();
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
