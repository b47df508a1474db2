#pragma once

#include "rt/bounded_queue.hpp"
#include "rt/notifier.hpp"

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include <cstddef>
#include <memory>
#include <optional>
#include <utility>

namespace ostrel::rt {

// Sending end of a bounded FIFO channel. Dropping it ends the stream, but the receiver sees the
// end only after every value sent before it: closing never discards buffered values.
template <class T>
class Sender {
 public:
  explicit Sender(std::shared_ptr<BoundedQueue<T>> queue) : queue_(std::move(queue)) {}
  Sender(Sender&&) noexcept = default;
  Sender& operator=(Sender&& other) noexcept {
    if (this != &other) {
      close();
      queue_ = std::move(other.queue_);
    }
    return *this;
  }
  ~Sender() { close(); }

  // Waits for room when the channel is full. False when the receiver is gone; the value is dropped.
  asio::awaitable<bool> send(T value) {
    for (;;) {
      switch (queue_->push(value)) {
        case Push::Ok:
          co_return true;
        case Push::Gone:
          co_return false;
        case Push::Full:
          co_await queue_->wait_space();
          break;
      }
    }
  }

  // Sends values[from...] in order under one lock and with one wake-up, as many as there is room
  // for; `from` moves past what was sent. Ok once all are in; Full leaves the rest; on Gone the
  // rest are dropped.
  template <class Container>
  Push try_send_many(Container& values, std::size_t& from) {
    return queue_->push_many(values, from);
  }

  // From now on this end's wake-ups (room, receiver gone) go to `wake`, which its task may share
  // with other sources to wait for all of them at once.
  void wake_with(std::shared_ptr<Notifier> wake) { queue_->wake_producer_with(std::move(wake)); }

  bool receiver_alive() const { return !queue_->released(); }

  // Ends the stream now, with a reason the receiver reads once it has taken every value before.
  void end(std::string reason) { queue_->end(std::move(reason)); }

  // Completes when the receiver may have gone or room may have appeared (possibly spuriously);
  // not to be used while a send() waits.
  asio::awaitable<void> wait() { co_await queue_->wait_space(); }

  // Completes once the receiver is gone; not to be used while a send() waits.
  asio::awaitable<void> wait_receiver_gone() {
    while (receiver_alive()) co_await wait();
  }

 private:
  void close() {
    if (queue_) queue_->end();
  }

  std::shared_ptr<BoundedQueue<T>> queue_;
};

// Receiving end. Dropping it makes every later send fail and discards what is buffered.
template <class T>
class Receiver {
 public:
  explicit Receiver(std::shared_ptr<BoundedQueue<T>> queue) : queue_(std::move(queue)) {}
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&& other) noexcept {
    if (this != &other) {
      close();
      queue_ = std::move(other.queue_);
    }
    return *this;
  }
  ~Receiver() { close(); }

  // Takes one value if there is one; Ended only once the sender is gone and the queue drained.
  Take try_receive(std::optional<T>& out) {
    OneSlot slot{out};
    return queue_->take(slot, 1);
  }

  // Moves up to max values into out (appending).
  template <class Container>
  Take try_receive_many(Container& out, std::size_t max) {
    return queue_->take(out, max);
  }

  // The next value, or nullopt at the end of the stream.
  asio::awaitable<std::optional<T>> receive() {
    for (;;) {
      std::optional<T> out;
      if (try_receive(out) != Take::Empty) co_return out;
      co_await queue_->wait_data();
    }
  }

  // Why the sender ended the stream; empty while it runs or when it gave none.
  std::string end_reason() const { return queue_->end_reason(); }

  // Completes when a value or the end may be available (possibly spuriously); consumes nothing.
  asio::awaitable<void> wait() { co_await queue_->wait_data(); }

  // From now on this end's wake-ups (a value, the end) go to `wake`; see Sender::wake_with.
  void wake_with(std::shared_ptr<Notifier> wake) { queue_->wake_consumer_with(std::move(wake)); }

 private:
  // take() appends; one value goes into an optional.
  struct OneSlot {
    std::optional<T>& out;
    void push_back(T&& value) { out.emplace(std::move(value)); }
  };

  void close() {
    if (queue_) queue_->release();
  }

  std::shared_ptr<BoundedQueue<T>> queue_;
};

template <class T>
std::pair<Sender<T>, Receiver<T>> make_channel(asio::any_io_executor ex, std::size_t capacity) {
  auto queue = std::make_shared<BoundedQueue<T>>(std::move(ex), capacity);
  return {Sender<T>(queue), Receiver<T>(queue)};
}

}  // namespace ostrel::rt
