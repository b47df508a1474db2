/*
 * Serialises coroutines around one value: lock() suspends until it can return a Guard, and giving
 * up that Guard calls unlock(). unlock() hands nothing over; it clears locked_ and wakes the front
 * waiter, which loops back into take_or_enqueue() and competes for the flag again. mutex_ covers
 * locked_ and waiters_ for short steps and is not held across a co_await.
 */
#pragma once

#include "rt/notifier.hpp"

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include <algorithm>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <variant>

namespace ostrel::rt {

// An asynchronous mutex owning its value: waiting for it suspends the task, never a thread.
// Each waiter has its own wake-up, so a waiter aborted while queued cannot swallow the hand-over.
template <class T = std::monostate>
class Mutex {
 public:
  class Guard {
   public:
    Guard(Guard&& other) noexcept : owner_(std::exchange(other.owner_, nullptr)) {}
    Guard& operator=(Guard&& other) noexcept {
      if (this != &other) {
        // The lock held so far is given up first; overwriting owner_ alone would leave that mutex
        // locked for good.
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
      // owner_ is cleared before unlocking, so a second release(), or the destructor after one,
      // does nothing.
      if (owner_ != nullptr) std::exchange(owner_, nullptr)->unlock();
    }

   private:
    friend class Mutex;
    explicit Guard(Mutex* owner) : owner_(owner) {}
    Mutex* owner_;
  };

  template <class... A>
  explicit Mutex(asio::any_io_executor ex, A&&... args)
      : executor_(std::move(ex)), value_(std::forward<A>(args)...) {}
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  asio::awaitable<Guard> lock() {
    if (auto guard = try_lock()) co_return std::move(*guard);
    auto self = std::make_shared<Waiter>(executor_);
    for (;;) {
      if (take_or_enqueue(self)) co_return Guard(this);
      try {
        // An unlock() between enqueueing and this wait is not lost: the Notifier keeps it pending
        // and the wait completes without another one.
        co_await self->wake.wait();
      } catch (...) {
        abandon(self);
        throw;
      }
    }
  }

  // Tasks queued for the lock (tests, to see one waiting).
  std::size_t waiting() {
    std::lock_guard lock(mutex_);
    return waiters_.size();
  }

  std::optional<Guard> try_lock() {
    std::lock_guard lock(mutex_);
    if (locked_) return std::nullopt;
    locked_ = true;
    return Guard(this);
  }

 private:
  struct Waiter {
    explicit Waiter(asio::any_io_executor ex) : wake(std::move(ex)) {}
    Notifier wake;
  };

  bool take_or_enqueue(const std::shared_ptr<Waiter>& self) {
    std::lock_guard lock(mutex_);
    auto it = std::find(waiters_.begin(), waiters_.end(), self);
    if (!locked_) {
      locked_ = true;
      if (it != waiters_.end()) waiters_.erase(it);
      return true;
    }
    // A waiter that wakes to find the lock taken again keeps its old place instead of joining the
    // back.
    if (it == waiters_.end()) waiters_.push_back(self);
    return false;
  }

  // An aborted waiter may have been the one woken: pass the wake-up on.
  void abandon(const std::shared_ptr<Waiter>& self) {
    std::shared_ptr<Waiter> next;
    {
      std::lock_guard lock(mutex_);
      std::erase(waiters_, self);
      // If A unlocks and wakes B, but B is aborted, C would sleep on a free lock without this.
      // While locked_ is set, the holder's unlock() does the waking.
      if (!locked_ && !waiters_.empty()) next = waiters_.front();
    }
    if (next) next->wake.notify();
  }

  void unlock() {
    std::shared_ptr<Waiter> next;
    {
      std::lock_guard lock(mutex_);
      locked_ = false;
      // The front stays queued until it takes the lock itself.
      if (!waiters_.empty()) next = waiters_.front();
    }
    if (next) next->wake.notify();
  }

  asio::any_io_executor executor_;
  std::mutex mutex_;
  bool locked_ = false;
  std::deque<std::shared_ptr<Waiter>> waiters_;
  T value_;
};

}  // namespace ostrel::rt
