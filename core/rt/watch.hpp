#pragma once

#include "rt/notifier.hpp"

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

namespace ostrel::rt {

namespace detail {

template <class T>
struct WatchState {
  explicit WatchState(T initial) : value(std::move(initial)) {}

  void notify_all() {
    for (auto& weak : receivers) {
      if (auto n = weak.lock()) n->notify();
    }
  }

  // Written under the mutex; also atomic so that "anything new?" is one load.
  std::mutex mutex;
  T value;
  std::atomic<std::uint64_t> version{0};
  std::atomic<bool> sender_alive{true};
  std::vector<std::weak_ptr<Notifier>> receivers;
};

}  // namespace detail

// A single-value cell with one sender and any number of receivers, each of which can wait for
// the next change. Dropping the sender wakes every receiver.
template <class T>
class WatchSender {
 public:
  explicit WatchSender(std::shared_ptr<detail::WatchState<T>> state) : state_(std::move(state)) {}
  WatchSender(WatchSender&&) noexcept = default;
  WatchSender& operator=(WatchSender&& other) noexcept {
    if (this != &other) {
      close();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ~WatchSender() { close(); }

  void send(T value) {
    std::lock_guard lock(state_->mutex);
    state_->value = std::move(value);
    ++state_->version;
    state_->notify_all();
  }

 private:
  void close() {
    if (!state_) return;
    std::lock_guard lock(state_->mutex);
    state_->sender_alive = false;
    state_->notify_all();
  }

  std::shared_ptr<detail::WatchState<T>> state_;
};

template <class T>
class WatchReceiver {
 public:
  WatchReceiver(asio::any_io_executor ex, std::shared_ptr<detail::WatchState<T>> state)
      : state_(std::move(state)), notifier_(std::make_shared<Notifier>(std::move(ex))) {
    std::lock_guard lock(state_->mutex);
    seen_ = state_->version;
    state_->receivers.push_back(notifier_);
  }
  WatchReceiver(WatchReceiver&&) noexcept = default;
  WatchReceiver& operator=(WatchReceiver&&) noexcept = default;

  // A new receiver of the same cell; it has seen the current value.
  WatchReceiver clone(asio::any_io_executor ex) const { return WatchReceiver(std::move(ex), state_); }

  T borrow() const {
    std::lock_guard lock(state_->mutex);
    return state_->value;
  }

  // True when a value was sent since this receiver last looked, or the sender is gone; marks it
  // seen. Never blocks.
  bool poll_changed() {
    if (state_->version.load(std::memory_order_acquire) == seen_ &&
        (closed_seen_ || state_->sender_alive.load(std::memory_order_acquire))) {
      return false;
    }
    std::lock_guard lock(state_->mutex);
    if (state_->version != seen_) {
      seen_ = state_->version;
      return true;
    }
    if (!state_->sender_alive && !closed_seen_) {
      closed_seen_ = true;
      return true;
    }
    return false;
  }

  bool sender_alive() const { return state_->sender_alive.load(std::memory_order_acquire); }

  // Completes when poll_changed() may have become true (possibly spuriously).
  asio::awaitable<void> wait() { co_await notifier_->wait(); }

  // From now on changes wake `wake`, which the task may share with other sources to wait for
  // all of them at once; it looks (poll_changed) before it waits, so no change is missed.
  void wake_with(std::shared_ptr<Notifier> wake) {
    std::lock_guard lock(state_->mutex);
    for (auto& weak : state_->receivers) {
      if (weak.lock() == notifier_) weak = wake;
    }
    notifier_ = std::move(wake);
  }

  // Waits for the next change; false once the sender is gone and nothing changed.
  asio::awaitable<bool> changed() {
    for (;;) {
      {
        std::lock_guard lock(state_->mutex);
        if (state_->version != seen_) {
          seen_ = state_->version;
          co_return true;
        }
        if (!state_->sender_alive) co_return false;
      }
      co_await notifier_->wait();
    }
  }

 private:
  std::shared_ptr<detail::WatchState<T>> state_;
  std::shared_ptr<Notifier> notifier_;
  std::uint64_t seen_ = 0;
  bool closed_seen_ = false;
};

template <class T>
std::pair<WatchSender<T>, WatchReceiver<T>> make_watch(asio::any_io_executor ex, T initial) {
  auto state = std::make_shared<detail::WatchState<T>>(std::move(initial));
  WatchReceiver<T> receiver(std::move(ex), state);
  return {WatchSender<T>(std::move(state)), std::move(receiver)};
}

}  // namespace ostrel::rt
