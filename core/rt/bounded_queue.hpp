#pragma once

#include "rt/notifier.hpp"

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace ostrel::rt {

// A FIFO ring that grows by doubling and never shrinks, so a steady stream allocates nothing.
template <class T>
class Ring {
 public:
  bool empty() const { return size_ == 0; }
  std::size_t size() const { return size_; }

  void push(T&& value) {
    if (size_ == buf_.size()) grow();
    buf_[(head_ + size_) & (buf_.size() - 1)] = std::move(value);
    ++size_;
  }
  const T& at(std::size_t i) const { return buf_[(head_ + i) & (buf_.size() - 1)]; }
  T pop() {
    T out = std::move(buf_[head_]);
    head_ = (head_ + 1) & (buf_.size() - 1);
    --size_;
    return out;
  }

 private:
  void grow() {
    std::vector<T> bigger(buf_.empty() ? 64 : buf_.size() * 2);
    for (std::size_t i = 0; i < size_; ++i) bigger[i] = std::move(buf_[(head_ + i) & (buf_.size() - 1)]);
    buf_ = std::move(bigger);
    head_ = 0;
  }

  std::vector<T> buf_;
  std::size_t head_ = 0;
  std::size_t size_ = 0;
};

enum class Push { Ok, Full, Gone };
enum class Take { Value, Empty, Ended };

// The one bounded queue between a producer and a consumer, both ends of a channel and both ends
// of a gateway subscription. Nothing is dropped while both ends live: a full queue tells the
// producer to wait for room. The producer's end() lets the consumer drain everything before it,
// and carries a reason; the consumer's release() drops what is buffered, fails every later push
// and runs the release hook once. Items move in batches under one lock with one wake-up.
//
// Each end waits on a notifier it may swap for one shared with other sources (wake_consumer_with,
// wake_producer_with), so a task waits for all of them at once. A wake-up left on the old
// notifier is not lost as long as the task looks before it waits.
template <class T>
class BoundedQueue {
 public:
  // Told whether the producer is to be asked to stop: not when it ended the stream itself.
  using ReleaseHook = std::function<void(bool stop_producer)>;

  BoundedQueue(asio::any_io_executor ex, std::size_t capacity)
      : capacity_(capacity),
        data_ready_(std::make_shared<Notifier>(ex)),
        space_ready_(std::make_shared<Notifier>(std::move(ex))) {}
  BoundedQueue(const BoundedQueue&) = delete;
  BoundedQueue& operator=(const BoundedQueue&) = delete;

  void on_release(ReleaseHook hook) {
    std::lock_guard lock(mutex_);
    release_hook_ = std::move(hook);
  }

  // Producer. On Full the item is left as it was; on Gone it is dropped.
  Push push(T& item) {
    std::size_t from = 0;
    return push_many(std::span<T>(&item, 1), from);
  }
  // Pushes items[from...] in order, as many as there is room for; `from` moves past what was
  // taken. Ok once all are in; Full leaves the rest; on Gone the rest are dropped.
  template <class Items>
  Push push_many(Items&& items, std::size_t& from) {
    std::shared_ptr<Notifier> wake;
    Push outcome = Push::Ok;
    {
      std::lock_guard lock(mutex_);
      if (released_ || ended_) return Push::Gone;
      if (from < items.size() && queue_.size() < capacity_ &&
          (queue_.empty() || watch_every_push_)) {
        wake = data_ready_;
      }
      while (from < items.size() && queue_.size() < capacity_) queue_.push(std::move(items[from++]));
      if (from < items.size()) outcome = Push::Full;
    }
    // Notified outside the lock: a waiter re-checks anyway, and no lock order forms with the
    // notifier's own.
    if (wake) wake->notify();
    return outcome;
  }
  // No more items will come; the consumer still gets what is buffered. The first reason holds.
  void end(std::string reason = {}) {
    std::shared_ptr<Notifier> data;
    std::shared_ptr<Notifier> space;
    {
      std::lock_guard lock(mutex_);
      if (ended_) return;
      ended_ = true;
      end_reason_ = std::move(reason);
      data = data_ready_;
      space = space_ready_;
    }
    data->notify();
    space->notify();
  }
  // Completes when room may have appeared or the consumer may have gone (possibly spuriously).
  asio::awaitable<void> wait_space() {
    const auto notifier = producer_notifier();  // named: g++ 12 frees a temporary in co_await twice
    co_await notifier->wait();
  }
  bool released() const {
    std::lock_guard lock(mutex_);
    return released_;
  }

  // Consumer: moves up to `max` items into `out` (appending). Ended once the producer ended and
  // everything before the end was taken.
  template <class Out>
  Take take(Out& out, std::size_t max) {
    std::shared_ptr<Notifier> wake;
    {
      std::lock_guard lock(mutex_);
      if (queue_.empty()) return ended_ ? Take::Ended : Take::Empty;
      if (queue_.size() >= capacity_) wake = space_ready_;
      for (std::size_t i = 0; i < max && !queue_.empty(); ++i) out.push_back(queue_.pop());
    }
    if (wake) wake->notify();
    return Take::Value;
  }
  // Completes when settled() may have become true (possibly spuriously).
  asio::awaitable<void> wait_data() {
    const auto notifier = consumer_notifier();
    co_await notifier->wait();
  }
  // Items buffered now; at most the capacity.
  std::size_t buffered() const {
    std::lock_guard lock(mutex_);
    return queue_.size();
  }
  // An item is buffered or the stream has ended.
  bool settled() const {
    std::lock_guard lock(mutex_);
    return !queue_.empty() || ended_;
  }
  bool ended() const {
    std::lock_guard lock(mutex_);
    return ended_;
  }
  std::string end_reason() const {
    std::lock_guard lock(mutex_);
    return end_reason_;
  }
  // While set, every push wakes the consumer, not only the first into an empty queue: for a
  // consumer that looks past what is buffered.
  void watch_every_push(bool on) {
    std::lock_guard lock(mutex_);
    watch_every_push_ = on;
  }
  // A copy of the first buffered item for which `pass` does not hold.
  template <class Pred>
  std::optional<T> first_not(Pred&& pass) const {
    std::lock_guard lock(mutex_);
    for (std::size_t i = 0; i < queue_.size(); ++i) {
      if (!pass(queue_.at(i))) return queue_.at(i);
    }
    return std::nullopt;
  }
  // The consumer is gone: drop what is buffered, fail the producer's pushes, unblock it, and run
  // the release hook, asking to stop the producer when `stop_producer` and it had not ended.
  void release(bool stop_producer = true) {
    Ring<T> dropped;
    ReleaseHook hook;
    std::shared_ptr<Notifier> space;
    bool was_ended = false;
    {
      std::lock_guard lock(mutex_);
      if (released_) return;
      released_ = true;
      was_ended = ended_;
      std::swap(dropped, queue_);
      hook = std::move(release_hook_);
      space = space_ready_;
    }
    space->notify();
    if (hook) hook(stop_producer && !was_ended);
  }

  void wake_consumer_with(std::shared_ptr<Notifier> wake) {
    std::lock_guard lock(mutex_);
    data_ready_ = std::move(wake);
  }
  void wake_producer_with(std::shared_ptr<Notifier> wake) {
    std::lock_guard lock(mutex_);
    space_ready_ = std::move(wake);
  }
  std::shared_ptr<Notifier> consumer_notifier() const {
    std::lock_guard lock(mutex_);
    return data_ready_;
  }

 private:
  std::shared_ptr<Notifier> producer_notifier() const {
    std::lock_guard lock(mutex_);
    return space_ready_;
  }

  mutable std::mutex mutex_;
  Ring<T> queue_;
  std::size_t capacity_;
  bool ended_ = false;
  bool released_ = false;
  bool watch_every_push_ = false;
  std::string end_reason_;
  ReleaseHook release_hook_;
  // Swapped under the mutex; a waker copies the pointer there and notifies after.
  std::shared_ptr<Notifier> data_ready_;
  std::shared_ptr<Notifier> space_ready_;
};

}  // namespace ostrel::rt
