#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <variant>
#include <vector>

#include "ibkr/error.hpp"
#include "ibkr/gateway_items.hpp"
#include "ibkr/wire/messages.hpp"
#include "logging/warn_limiter.hpp"
#include "rt/bounded_queue.hpp"
#include "rt/notifier.hpp"

// Where the gateway's decoded messages go: to the request they answer. No socket here, so the
// routing is tested from a table of messages.
namespace ostrel::ibkr::detail {

// A stock on SMART has one record; a flood of them must not pile up until the time bound.
inline constexpr std::size_t kMaxContractRecords = 64;

// One contract-details request: records until the end marker, or a failure.
struct DetailsRequest {
  explicit DetailsRequest(asio::any_io_executor ex) : ready(std::move(ex)) {}

  // False once the request holds as many records as it may.
  bool add(wire::ContractData record);
  void finish(std::optional<std::string> failure);
  // Set once finished: the records, or the failure.
  std::optional<std::expected<std::vector<wire::ContractData>, Error>> outcome();

  std::mutex mutex;
  std::vector<wire::ContractData> records;
  bool finished = false;
  std::optional<std::string> error;
  rt::Notifier ready;
};

using DepthStream = rt::BoundedQueue<DepthItem>;
using TickStream = rt::BoundedQueue<TickItem>;
using Route = std::variant<std::shared_ptr<DepthStream>, std::shared_ptr<TickStream>,
                           std::shared_ptr<DetailsRequest>>;

// The stream the reader has to wait for: full, with items still held for it.
class Parked {
 public:
  Parked() = default;
  template <class Stream>
  explicit Parked(std::shared_ptr<Stream> stream) : stream_(std::move(stream)) {}

  explicit operator bool() const { return !std::holds_alternative<std::monostate>(stream_); }
  // Completes when the stream may have room again, or its consumer may have gone.
  asio::awaitable<void> wait_space();

 private:
  std::variant<std::monostate, std::shared_ptr<DepthStream>, std::shared_ptr<TickStream>> stream_;
};

// Logs errors and notices no request claims. The farm notices every session opens with are
// routine and kept out of the output; farm trouble and anything else is worth a warning. A
// gateway repeating one is named once per code and request id, then counted.
class UnroutedErrors {
 public:
  void log(const wire::ErrorMessage& m);

 private:
  logging::WarnLimiterSet warnings_{spdlog::level::warn};
  logging::WarnLimiterSet notices_{spdlog::level::debug};
};

class Router {
 public:
  // Any thread. False once closed.
  bool add(int id, Route route);
  void remove(int id);

  // Reader only. Hands one decoded message to the request it answers. Stream items are held
  // until deliver(); a contract-details request is completed or failed at once (also by a
  // message of a kind it does not expect). An error nobody claims is logged; the gateway losing
  // or regaining its server also goes to a depth stream, which the feed watches.
  void route(wire::Message& message);

  // Reader only. Hands what route() held to the streams, each its batch under one lock with one
  // wake-up. Returns the stream that is full: the reader waits for its room, then calls again;
  // what did not fit is still held. Empty once everything is delivered.
  Parked deliver();

  // Ends every stream and fails every request with `reason`, also a stream the reader waits for;
  // later adds fail. False when it was closed already. On the reader's thread.
  bool close(const std::string& reason);
  bool closed() const { return closed_.load(); }

  // A gateway sending garbage by the thousand gets one line, then a count now and then.
  void warn_malformed(const std::string& why);

 private:
  // What one socket read decoded for one stream, delivered in one go.
  template <class Item>
  struct Pending {
    std::shared_ptr<rt::BoundedQueue<Item>> stream;  // null: a free slot, its vector kept
    std::vector<Item> items;
    std::size_t delivered = 0;
  };

  template <class Item>
  void hold(const std::shared_ptr<rt::BoundedQueue<Item>>& stream, Item item);
  template <class Item>
  static Parked deliver(std::vector<Pending<Item>>& pending);
  // Almost every message is for the request before it, so the last route found is kept while
  // the table is unchanged: no lock and no reference counting per message.
  const Route* find(int id);
  std::shared_ptr<DepthStream> any_depth_stream();
  void fail_details(int id, int msg_id);

  mutable std::mutex mutex_;
  std::unordered_map<int, Route> routes_;
  std::atomic<bool> closed_{false};
  std::atomic<std::uint64_t> version_{0};
  std::optional<Route> cached_;  // reader only
  int cached_id_ = 0;
  std::uint64_t cached_version_ = 0;

  std::vector<Pending<DepthItem>> pending_depth_;  // reader only
  std::vector<Pending<TickItem>> pending_tick_;
  logging::WarnLimiter malformed_;
  UnroutedErrors unrouted_;
};

}  // namespace ostrel::ibkr::detail
