#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "ibkr/gateway_items.hpp"
#include "rt/bounded_queue.hpp"
#include "rt/notifier.hpp"

namespace ostrel::ibkr {

// The consumer's end of one streaming request. Items arrive in the gateway's order; nothing is
// dropped. Releasing it cancels the request at the gateway while the connection is up (the
// queue's release hook).
template <class Item>
class Subscription {
 public:
  using Queue = rt::BoundedQueue<Item>;

  // `queue` is filled by the connection's reader; its release hook tells the connection.
  Subscription(std::shared_ptr<Queue> queue, int request_id)
      : queue_(std::move(queue)), request_id_(request_id) {}
  Subscription(Subscription&&) noexcept = default;
  Subscription& operator=(Subscription&& other) noexcept {
    if (this != &other) {
      release(true);
      queue_ = std::move(other.queue_);
      request_id_ = other.request_id_;
      batch_ = std::move(other.batch_);
      pos_ = other.pos_;
    }
    return *this;
  }
  Subscription(const Subscription&) = delete;
  Subscription& operator=(const Subscription&) = delete;
  ~Subscription() { release(true); }

  // The next item, or nullopt once the stream has ended and everything before the end was read.
  asio::awaitable<std::optional<Item>> next() {
    for (;;) {
      if (pos_ < batch_.size()) co_return std::optional<Item>(std::move(batch_[pos_++]));
      batch_.clear();
      pos_ = 0;
      switch (queue_->take(batch_, kBatch)) {
        case rt::Take::Value:
          break;
        case rt::Take::Ended:
          co_return std::nullopt;
        case rt::Take::Empty:
          co_await queue_->wait_data();
          break;
      }
    }
  }

  // Moves up to `max` buffered items into `out` without waiting; Empty, or Ended once
  // everything before the end was read.
  rt::Take take(std::vector<Item>& out, std::size_t max) {
    if (pos_ < batch_.size()) {
      for (; pos_ < batch_.size() && max > 0; --max) out.push_back(std::move(batch_[pos_++]));
      return rt::Take::Value;
    }
    return queue_->take(out, max);
  }
  // Wake-ups for this consumer go to `wake` from now on, which it may share with other sources.
  void wake_with(std::shared_ptr<rt::Notifier> wake) { queue_->wake_consumer_with(std::move(wake)); }

  // Items in the stream not yet taken: at its capacity, the reader waits for room.
  std::size_t buffered() const { return queue_ ? queue_->buffered() : 0; }

  // Why the stream ended; empty while it runs.
  std::string end_reason() const { return queue_->end_reason(); }
  int request_id() const { return request_id_; }

  // Lets go without telling the gateway (it refused the request already).
  void forget() { release(false); }

 private:
  static constexpr std::size_t kBatch = 256;

  void release(bool cancel_at_gateway) {
    if (queue_) std::exchange(queue_, nullptr)->release(cancel_at_gateway);
  }

  std::shared_ptr<Queue> queue_;
  int request_id_ = 0;
  std::vector<Item> batch_;
  std::size_t pos_ = 0;
};

using DepthSubscription = Subscription<DepthItem>;
using TickSubscription = Subscription<TickItem>;

}  // namespace ostrel::ibkr
