#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "ibkr/error.hpp"
#include "ibkr/router.hpp"
#include "ibkr/wire/frame.hpp"
#include "record/recorder.hpp"
#include "rt/task.hpp"

namespace ostrel::ibkr {

struct ClientOptions {
  // The whole handshake, from name resolution to nextValidId. A gateway that holds an untrusted
  // client without answering must not hold the connect for ever.
  std::chrono::milliseconds handshake_timeout{std::chrono::seconds(10)};
  // A contract-details request, from sending to its end marker.
  std::chrono::milliseconds request_timeout{std::chrono::seconds(10)};
  // How long a new subscription waits for the gateway to refuse it before it counts as active.
  // The gateway answers a refusal (no permission, unknown contract, too many requests) with an
  // error at once, while a valid request may stay quiet for long.
  std::chrono::milliseconds refusal_window{std::chrono::seconds(2)};
  // Items a subscription buffers before the reader stops reading the socket.
  std::size_t stream_capacity = 65536;
  // After a read that emptied the socket, how long the reader lets rows gather before it reads
  // again. Rows then come in batches, each a wake-up, instead of a wake-up each: nobody sees the
  // book more often than every 100 ms. Zero reads as soon as anything arrives.
  std::chrono::milliseconds read_gather{10};
  // Records every frame after the handshake, and the requests they answer; none when null.
  std::shared_ptr<record::Recorder> recorder;
};

namespace detail {

// The socket and everything routed over it. Socket, frame reader and handshake state are touched
// on the runtime's one thread only (rt::Runtime); routes and the outgoing queue stay behind
// mutexes, as a request or a close may still come from another thread (a test's, a last owner
// let go elsewhere). The Client owns it; the reader coroutine and subscriptions refer to it, but only the
// Client's destructor closes it.
class Connection final : public std::enable_shared_from_this<Connection> {
 public:
  Connection(const asio::any_io_executor& ex, std::string address, std::int32_t client_id,
             ClientOptions options)
      : executor_(ex),
        socket_(executor_),
        gather_timer_(executor_),
        address_(std::move(address)),
        client_id_(client_id),
        options_(options) {}

  asio::awaitable<std::expected<void, Error>> handshake(std::string host, std::uint16_t port);
  static asio::awaitable<void> read_loop(std::shared_ptr<Connection> self);

  void start_reader() { asio::co_spawn(executor_, read_loop(shared_from_this()), asio::detached); }

  // Thread-safe; the close happens on the runtime's thread.
  void close(std::string reason) {
    asio::post(executor_, [self = shared_from_this(), reason = std::move(reason)]() mutable {
      self->shutdown(std::move(reason));
    });
  }

  // Queues framed bytes; false when the connection is closed.
  bool write(std::string_view bytes) {
    std::lock_guard lock(write_mutex_);
    if (closed_.load()) return false;
    out_pending_.append(bytes);
    if (!write_active_) {
      write_active_ = true;
      asio::post(executor_, [self = shared_from_this()] { self->write_next(); });
    }
    return true;
  }

  // Notes a request in the recording before it is sent, so that it precedes its answers.
  void record_request(record::SubscriptionInfo info) {
    if (options_.recorder) options_.recorder->subscription(segment_, std::move(info));
  }

  bool add_route(int id, Route route) { return router_.add(id, std::move(route)); }
  void remove_route(int id) { router_.remove(id); }

  // A stream's consumer let go: stop routing its request, and cancel it at the gateway unless
  // `cancel_frame` is empty.
  void release_request(int id, std::string_view cancel_frame) {
    remove_route(id);
    if (!cancel_frame.empty()) write(cancel_frame);
  }

  const asio::any_io_executor& executor() const { return executor_; }
  int next_request_id() { return next_id_.fetch_add(1); }
  int server_version() const { return server_version_; }
  std::int32_t client_id() const { return client_id_; }
  const std::string& address() const { return address_; }
  const ClientOptions& options() const { return options_; }
  bool connected() const { return !closed_.load(); }
  std::string closed_text() const { return fmt::format("not connected to {}", address_); }

 private:
  void write_next();
  void shutdown(std::string reason);

  // Decodes one payload and hands it to the router.
  void dispatch(std::string_view payload);

  asio::any_io_executor executor_;
  asio::ip::tcp::socket socket_;
  asio::steady_timer gather_timer_;
  wire::FrameReader frames_;
  std::string address_;
  std::int32_t client_id_;
  ClientOptions options_;
  int server_version_ = 0;
  std::atomic<int> next_id_{1};
  std::atomic<bool> closed_{false};

  Router router_;

  // Reader only: the frames of the current read, handed to the recorder in one go. They lie one
  // after another in the frame reader's buffer, headers and all, until its next prepare().
  void note_recorded(std::string_view payload) {
    const char* begin = payload.data() - wire::kFrameHeaderSize;
    if (recorded_frames_ > 0 && begin != recorded_.data() + recorded_.size()) {
      options_.recorder->append(segment_, recorded_, recorded_frames_);
      recorded_frames_ = 0;
    }
    if (recorded_frames_ == 0) recorded_ = std::string_view(begin, 0);
    recorded_ = std::string_view(recorded_.data(), payload.data() + payload.size() - recorded_.data());
    ++recorded_frames_;
  }
  std::uint64_t segment_ = 0;
  std::string_view recorded_;
  std::uint64_t recorded_frames_ = 0;

  std::mutex write_mutex_;
  std::string out_pending_;
  std::string out_inflight_;  // runtime's thread only
  bool write_active_ = false;
};

}  // namespace detail
}  // namespace ostrel::ibkr
