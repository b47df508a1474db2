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

namespace detail {

// The connection side of a stream: told when the consumer lets go.
class StreamOwner {
 public:
  virtual ~StreamOwner() = default;
  // Stop routing request `id`; send `cancel_frame` unless it is empty.
  virtual void release_request(int id, std::string_view cancel_frame) = 0;
};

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
  T& front() { return buf_[head_]; }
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
    for (std::size_t i = 0; i < size_; ++i)
      bigger[i] = std::move(buf_[(head_ + i) & (buf_.size() - 1)]);
    buf_ = std::move(bigger);
    head_ = 0;
  }

  std::vector<T> buf_;
  std::size_t head_ = 0;
  std::size_t size_ = 0;
};

enum class Push { Ok, Full, Gone };
enum class Take { Value, Empty, Ended };

// What the connection's reader fills and a Subscription drains. Bounded: a full stream makes the
// reader wait (and so stop reading the socket) rather than drop anything.
template <class Item>
class Stream {
 public:
  Stream(asio::any_io_executor ex, std::size_t capacity)
      : capacity_(capacity), data_ready_(std::make_shared<rt::Notifier>(ex)), space_ready_(ex) {}

  void attach(std::weak_ptr<StreamOwner> owner, int id, std::string cancel_frame) {
    owner_ = std::move(owner);
    id_ = id;
    cancel_frame_ = std::move(cancel_frame);
  }
  int id() const { return id_; }

  // Reader side. On Full the item is left as it was.
  Push try_push(Item& item) {
    std::shared_ptr<rt::Notifier> wake;
    {
      std::lock_guard lock(mutex_);
      if (released_ || ended_) return Push::Gone;
      if (queue_.size() >= capacity_) return Push::Full;
      if (queue_.empty() || watch_every_push_) wake = data_ready_;
      queue_.push(std::move(item));
    }
    // Notified outside the lock: a waiter re-checks anyway, and no lock order forms with the
    // notifier's own.
    if (wake) wake->notify();
    return Push::Ok;
  }
  // Pushes items[from...] in order under one lock and with one wake-up, as many as there is
  // room for; `from` moves past what was taken. Ok once all are in; Full leaves the rest.
  Push push_many(std::vector<Item>& items, std::size_t& from) {
    std::shared_ptr<rt::Notifier> wake;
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
    if (wake) wake->notify();
    return outcome;
  }
  asio::awaitable<void> wait_space() { co_await space_ready_.wait(); }

  // No more items will come; the consumer still gets what is buffered.
  void end(std::string reason) {
    std::shared_ptr<rt::Notifier> wake;
    {
      std::lock_guard lock(mutex_);
      if (ended_) return;
      ended_ = true;
      end_reason_ = std::move(reason);
      wake = data_ready_;
    }
    wake->notify();
    space_ready_.notify();
  }

  // Consumer side: moves up to `max` items into `out`.
  Take take(std::vector<Item>& out, std::size_t max) {
    bool was_full = false;
    {
      std::lock_guard lock(mutex_);
      if (queue_.empty()) return ended_ ? Take::Ended : Take::Empty;
      was_full = queue_.size() >= capacity_;
      for (std::size_t i = 0; i < max && !queue_.empty(); ++i) out.push_back(queue_.pop());
    }
    if (was_full) space_ready_.notify();
    return Take::Value;
  }
  // While set, every push wakes the consumer, not only the first into an empty queue: for a
  // consumer that looks past what is buffered (the refusal window).
  void watch_every_push(bool on) {
    std::lock_guard lock(mutex_);
    watch_every_push_ = on;
  }
  // A copy of the first buffered item for which `pass` does not hold.
  template <class Pred>
  std::optional<Item> first_not(Pred&& pass) const {
    std::lock_guard lock(mutex_);
    for (std::size_t i = 0; i < queue_.size(); ++i) {
      if (!pass(queue_.at(i))) return queue_.at(i);
    }
    return std::nullopt;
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
  // Completes when settled() may have become true (possibly spuriously).
  asio::awaitable<void> wait_data() { co_await data_notifier().wait(); }
  rt::Notifier& data_notifier() {
    std::lock_guard lock(mutex_);
    return *data_ready_;
  }
  // From now on the consumer's wake-ups go to `wake`, which it may share with other sources so
  // as to wait for all of them at once.
  // A wake-up left on the old notifier is not lost: the consumer looks before it waits.
  void wake_with(std::shared_ptr<rt::Notifier> wake) {
    std::lock_guard lock(mutex_);
    data_ready_ = std::move(wake);
  }

  std::string end_reason() const {
    std::lock_guard lock(mutex_);
    return end_reason_;
  }

  // The consumer is gone: drop what is buffered, unblock the reader, cancel at the gateway
  // unless the gateway already refused the request.
  void release(bool send_cancel) {
    bool was_ended = false;
    Ring<Item> dropped;
    {
      std::lock_guard lock(mutex_);
      if (released_) return;
      released_ = true;
      was_ended = ended_;
      std::swap(dropped, queue_);
    }
    space_ready_.notify();
    if (auto owner = owner_.lock()) {
      owner->release_request(id_, send_cancel && !was_ended ? cancel_frame_ : std::string_view{});
    }
  }

 private:
  mutable std::mutex mutex_;
  Ring<Item> queue_;
  std::size_t capacity_;
  bool ended_ = false;
  bool released_ = false;
  bool watch_every_push_ = false;
  std::string end_reason_;
  std::shared_ptr<rt::Notifier> data_ready_;  // swapped under the mutex, kept alive by notifiers
  rt::Notifier space_ready_;
  std::weak_ptr<StreamOwner> owner_;
  int id_ = 0;
  std::string cancel_frame_;
};

}  // namespace detail

// The consumer's end of one streaming request. Items arrive in the gateway's order; nothing is
// dropped. Releasing it cancels the request at the gateway while the connection is up.
template <class Item>
class Subscription {
 public:
  explicit Subscription(std::shared_ptr<detail::Stream<Item>> stream)
      : stream_(std::move(stream)) {}
  Subscription(Subscription&&) noexcept = default;
  Subscription& operator=(Subscription&& other) noexcept {
    if (this != &other) {
      release(true);
      stream_ = std::move(other.stream_);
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
      switch (stream_->take(batch_, kBatch)) {
        case detail::Take::Value:
          break;
        case detail::Take::Ended:
          co_return std::nullopt;
        case detail::Take::Empty:
          co_await stream_->wait_data();
          break;
      }
    }
  }

  // next() without the wait: Value with the item moved into `out`, Empty, or Ended once
  // everything before the end was read.
  detail::Take poll(Item& out) {
    if (pos_ == batch_.size()) {
      batch_.clear();
      pos_ = 0;
      if (const auto taken = stream_->take(batch_, kBatch); taken != detail::Take::Value) {
        return taken;
      }
    }
    out = std::move(batch_[pos_++]);
    return detail::Take::Value;
  }

  // Moves up to `max` buffered items into `out` without waiting; Empty, or Ended once
  // everything before the end was read.
  detail::Take take(std::vector<Item>& out, std::size_t max) {
    if (pos_ < batch_.size()) {
      for (; pos_ < batch_.size() && max > 0; --max) out.push_back(std::move(batch_[pos_++]));
      return detail::Take::Value;
    }
    return stream_->take(out, max);
  }
  // Wake-ups for this consumer go to `wake` from now on (see wait()).
  void wake_with(std::shared_ptr<rt::Notifier> wake) { stream_->wake_with(std::move(wake)); }

  // True when next() would not wait: an item is buffered or the stream has ended.
  bool ready() const { return pos_ < batch_.size() || stream_->settled(); }
  // Completes when ready() may have become true (possibly spuriously); consumes nothing.
  asio::awaitable<void> wait() { co_await stream_->wait_data(); }

  // Why the stream ended; empty while it runs.
  std::string end_reason() const { return stream_->end_reason(); }
  int request_id() const { return stream_->id(); }

  // Lets go without telling the gateway (it refused the request already).
  void forget() { release(false); }

 private:
  static constexpr std::size_t kBatch = 256;

  void release(bool send_cancel) {
    if (stream_) std::exchange(stream_, nullptr)->release(send_cancel);
  }

  std::shared_ptr<detail::Stream<Item>> stream_;
  std::vector<Item> batch_;
  std::size_t pos_ = 0;
};

using DepthSubscription = Subscription<DepthItem>;
using TickSubscription = Subscription<TickItem>;

}  // namespace ostrel::ibkr
