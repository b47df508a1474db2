#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "book/depth_update.hpp"
#include "ibkr/wire/message_ids.hpp"
#include "rt/bounded_queue.hpp"
#include "rt/notifier.hpp"

namespace ostrel::ibkr {

// An error message the gateway sent for a request.
struct GatewayError {
  int code = 0;
  std::string text;

  bool operator==(const GatewayError&) const = default;
};

// A depth warning (codes 2100 to 2199), told apart from errors on the depth stream only.
struct Notice {
  int code = 0;
  std::string text;

  bool operator==(const Notice&) const = default;
};

// One tick-by-tick "Last"/"AllLast" print, as the gateway sent it.
struct TickPrint {
  std::int64_t time = 0;  // Unix seconds
  double price = 0.0;
  double size = 0.0;  // NaN when unset
  std::string exchange;

  bool operator==(const TickPrint&) const = default;
};

using DepthItem = std::variant<book::DepthUpdate, Notice, GatewayError, book::IgnoredDepthRow>;
using TickItem = std::variant<TickPrint, GatewayError>;

// "[317] Market depth data has been RESET..."
std::string describe(int code, std::string_view text);

inline bool is_notice_code(int code) { return code >= 2100 && code <= 2199; }

// The gateway lost its link to the server (1100), regained it with the market data subscriptions
// lost (1101) or kept (1102).
inline constexpr int kConnectivityLost = 1100;
inline constexpr int kConnectivityRestoredDataLost = 1101;
inline constexpr int kConnectivityRestored = 1102;
inline bool is_connectivity_code(int code) { return code >= 1100 && code <= 1102; }

// An error for a request that means the gateway will send nothing more for it (no permission,
// unknown contract, too many requests...): anything but the warnings that come ahead of or along
// with the data (notices, a depth reset, delayed data instead of live).
inline constexpr int kDelayedDataCode = 10167;
inline bool is_refusal_code(int code) {
  return !is_notice_code(code) && code != wire::kDepthResetCode && code != kDelayedDataCode;
}

// Whether a stream's item (a depth or a tick item) is a refusal: what ends a relay.
template <class Item>
bool is_refusal(const Item& item) {
  const auto* error = std::get_if<GatewayError>(&item);
  return error != nullptr && is_refusal_code(error->code);
}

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
