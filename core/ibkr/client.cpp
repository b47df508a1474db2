#include "ibkr/client.hpp"

#include <fmt/format.h>

#include <asio/bind_executor.hpp>
#include <asio/co_spawn.hpp>
#include <asio/connect.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <atomic>
#include <exception>
#include <mutex>
#include <optional>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <variant>

#include "config/logging.hpp"
#include "config/printable.hpp"
#include "config/warn_limiter.hpp"
#include "ibkr/wire/decoders.hpp"
#include "ibkr/handshake.hpp"
#include "ibkr/router.hpp"
#include "ibkr/wire/encoders.hpp"
#include "ibkr/wire/frame.hpp"
#include "ibkr/wire/message_ids.hpp"
#include "ibkr/wire/versions.hpp"
#include "rt/task.hpp"

namespace ostrel::ibkr {

std::string describe(int code, std::string_view text) {
  return fmt::format("[{}] {}", code, logging::printable(text));
}

namespace detail {

namespace {

using asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;
using Clock = std::chrono::steady_clock;

constexpr auto kAsTuple = asio::experimental::as_tuple(asio::use_awaitable);
constexpr std::size_t kReadSize = 64 * 1024;

// Waits for a notification until the deadline; false on time-out. Only a wake-up token can be
// lost to the timer here, never a value: callers look at their state again after either outcome.
asio::awaitable<bool> wait_until(rt::Notifier& notifier, Clock::time_point deadline) {
  asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
  auto which = co_await (notifier.wait() || timer.async_wait(asio::use_awaitable));
  co_return which.index() == 0;
}

}  // namespace

// The socket and everything routed over it. Socket, frame reader and handshake state are touched
// on the strand only; routes and the outgoing queue are behind mutexes so that any task can make
// a request. The Client owns it; the reader coroutine and subscriptions refer to it, but only the
// Client's destructor closes it.
class Connection final : public std::enable_shared_from_this<Connection> {
 public:
  Connection(const asio::any_io_executor& ex, std::string address, std::int32_t client_id,
             ClientOptions options)
      : strand_(asio::make_strand(rt::detail::pool_executor(ex))),
        socket_(strand_),
        address_(std::move(address)),
        client_id_(client_id),
        options_(options) {}

  asio::awaitable<std::expected<void, Error>> handshake(std::string host, std::uint16_t port);
  static asio::awaitable<void> read_loop(std::shared_ptr<Connection> self);

  void start_reader() { asio::co_spawn(strand_, read_loop(shared_from_this()), asio::detached); }

  // Thread-safe; the close happens on the strand.
  void close(std::string reason) {
    asio::post(strand_, [self = shared_from_this(), reason = std::move(reason)]() mutable {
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
      asio::post(strand_, [self = shared_from_this()] { self->write_next(); });
    }
    return true;
  }

  bool add_route(int id, Route route) { return router_.add(id, std::move(route)); }
  void remove_route(int id) { router_.remove(id); }

  // A stream's consumer let go: stop routing its request, and cancel it at the gateway unless
  // `cancel_frame` is empty.
  void release_request(int id, std::string_view cancel_frame) {
    remove_route(id);
    if (!cancel_frame.empty()) write(cancel_frame);
  }

  const asio::strand<asio::any_io_executor>& strand() const { return strand_; }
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

  asio::strand<asio::any_io_executor> strand_;
  tcp::socket socket_;
  wire::FrameReader frames_;
  std::string address_;
  std::int32_t client_id_;
  ClientOptions options_;
  int server_version_ = 0;
  std::atomic<int> next_id_{1};
  std::atomic<bool> closed_{false};

  Router router_;

  std::mutex write_mutex_;
  std::string out_pending_;
  std::string out_inflight_;  // strand only
  bool write_active_ = false;
};

asio::awaitable<std::expected<void, Error>> Connection::handshake(std::string host,
                                                                  std::uint16_t port) {
  // Named: g++ 12 frees a temporary inside co_await twice.
  HandshakeParams params{std::move(host), port, client_id_, address_, options_.handshake_timeout};
  auto version = co_await detail::handshake(socket_, frames_, std::move(params));
  if (!version) {
    closed_.store(true);
    co_return std::unexpected(std::move(version.error()));
  }
  server_version_ = *version;
  co_return std::expected<void, Error>{};
}

void Connection::dispatch(std::string_view payload) {
  auto decoded = wire::decode(payload, server_version_);
  if (!decoded) {
    router_.warn_malformed(decoded.error().text());
    return;
  }
  router_.route(*decoded);
}

asio::awaitable<void> Connection::read_loop(std::shared_ptr<Connection> self) {
  try {
    for (;;) {
      // Every whole frame of what was read is dispatched, then delivered stream by stream, before
      // the next read: one lock and one wake-up per stream and read, not per row.
      auto frame = self->frames_.next();
      if (frame && *frame) {
        self->dispatch(**frame);
        continue;
      }
      // Back-pressure: a full stream holds up the reader, and with it the socket.
      while (auto parked = self->router_.deliver()) co_await parked.wait_space();
      if (self->closed_.load()) co_return;
      std::string reason;
      if (!frame) {
        reason = frame.error().text;
        logging::ibkr().error("Closing IBKR connection to {}: {}", self->address_, reason);
        self->shutdown(std::move(reason));
        co_return;
      }
      const auto space = self->frames_.prepare(kReadSize);
      auto [ec, n] = co_await self->socket_.async_read_some(
          asio::buffer(space.data(), space.size()), kAsTuple);
      if (self->closed_.load()) co_return;
      if (ec == asio::error::eof) {
        reason = fmt::format("connection to {} closed by the gateway", self->address_);
        logging::ibkr().warn("IBKR connection to {} closed by the gateway", self->address_);
      } else if (ec) {
        reason = fmt::format("connection to {} lost: {}", self->address_, ec.message());
        logging::ibkr().warn("IBKR connection to {} lost: {}", self->address_, ec.message());
      }
      if (ec) {
        self->shutdown(std::move(reason));
        co_return;
      }
      self->frames_.commit(n);
    }
  } catch (const std::exception& e) {
    if (!self->closed_.load()) {
      logging::ibkr().error("Closing IBKR connection to {}: {}", self->address_, e.what());
      self->shutdown(e.what());
    }
  }
}

void Connection::write_next() {
  {
    std::lock_guard lock(write_mutex_);
    if (out_pending_.empty() || closed_.load()) {
      write_active_ = false;
      return;
    }
    out_inflight_.swap(out_pending_);
  }
  asio::async_write(
      socket_, asio::buffer(out_inflight_),
      asio::bind_executor(strand_, [self = shared_from_this()](asio::error_code ec, std::size_t) {
        self->out_inflight_.clear();
        if (ec) {
          if (!self->closed_.load()) {
            logging::ibkr().warn("IBKR connection to {} lost: {}", self->address_, ec.message());
            self->shutdown(fmt::format("connection to {} lost: {}", self->address_, ec.message()));
          }
          std::lock_guard lock(self->write_mutex_);
          self->write_active_ = false;
          return;
        }
        self->write_next();
      }));
}

void Connection::shutdown(std::string reason) {
  if (closed_.exchange(true)) return;
  {
    // Best effort: hand what is queued (cancels, mostly) to the kernel before closing. A write
    // that is posted but not started yet (nothing in flight) would never run: do it here.
    std::lock_guard lock(write_mutex_);
    if (out_inflight_.empty() && !out_pending_.empty()) {
      asio::error_code ec;
      socket_.non_blocking(true, ec);
      if (!ec) socket_.write_some(asio::buffer(out_pending_), ec);
    }
    out_pending_.clear();
  }
  asio::error_code ignored;
  socket_.shutdown(tcp::socket::shutdown_both, ignored);
  socket_.close(ignored);
  router_.close(reason);
}

namespace {

// Removes a request's route however the waiting coroutine ends.
class RouteGuard {
 public:
  RouteGuard(Connection& connection, int id) : connection_(connection), id_(id) {}
  ~RouteGuard() { connection_.remove_route(id_); }
  RouteGuard(const RouteGuard&) = delete;
  RouteGuard& operator=(const RouteGuard&) = delete;

 private:
  Connection& connection_;
  int id_;
};

// A new stream's verdict: the gateway's refusal if one comes before any data, passing over the
// notices and warnings a gateway may send ahead of it (a refusal behind a notice is still a
// refusal); the end of the stream if it ended with nothing but those; nothing once data arrived
// or the refusal window has passed.
template <class Item>
asio::awaitable<std::optional<Error>> await_refusal(rt::BoundedQueue<Item>& stream,
                                                    std::chrono::milliseconds window) {
  const auto deadline = Clock::now() + window;
  auto passable = [](const Item& item) {
    if constexpr (std::is_same_v<Item, DepthItem>) {
      if (std::holds_alternative<Notice>(item)) return true;
    }
    const auto* error = std::get_if<GatewayError>(&item);
    return error != nullptr && !is_refusal_code(error->code);
  };
  stream.watch_every_push(true);
  std::optional<Error> verdict;
  for (bool waiting = true;;) {
    if (auto first = stream.first_not(passable)) {
      if (const auto* error = std::get_if<GatewayError>(&*first)) {
        verdict = Error{describe(error->code, error->text), Error::Kind::Refused};
      }
      break;
    }
    if (stream.ended()) {
      verdict = Error{stream.end_reason()};
      break;
    }
    if (!waiting) break;
    const auto notifier = stream.consumer_notifier();
    waiting = co_await wait_until(*notifier, deadline);
  }
  stream.watch_every_push(false);
  co_return verdict;
}

template <class Item>
asio::awaitable<std::expected<Subscription<Item>, Error>> open_stream(
    const std::shared_ptr<Connection>& connection, const asio::any_io_executor& ex, int id,
    std::string request, std::string cancel) {
  auto stream = std::make_shared<rt::BoundedQueue<Item>>(ex, connection->options().stream_capacity);
  stream->on_release([owner = std::weak_ptr(connection), id, cancel = std::move(cancel)](bool stop) {
    if (auto connection = owner.lock()) {
      connection->release_request(id, stop ? std::string_view(cancel) : std::string_view());
    }
  });
  if (!connection->add_route(id, stream))
    co_return std::unexpected(Error{connection->closed_text()});
  Subscription<Item> subscription(stream, id);
  if (!connection->write(request)) {
    subscription.forget();
    co_return std::unexpected(Error{connection->closed_text()});
  }
  if (auto refusal = co_await await_refusal(*stream, connection->options().refusal_window)) {
    subscription.forget();
    co_return std::unexpected(std::move(*refusal));
  }
  co_return subscription;
}

}  // namespace

}  // namespace detail

asio::awaitable<std::expected<std::shared_ptr<Client>, Error>> Client::connect(
    asio::any_io_executor ex, std::string host, std::uint16_t port, std::int32_t client_id,
    ClientOptions options) {
  auto connection = std::make_shared<detail::Connection>(ex, fmt::format("{}:{}", host, port),
                                                         client_id, options);
  // Named rather than written inside the co_await: g++ 12 moves a closure created there
  // bitwise, which breaks the strings it captured.
  auto run_handshake = [connection, host = std::move(host), port]() {
    return connection->handshake(host, port);
  };
  auto handshake =
      co_await asio::co_spawn(connection->strand(), std::move(run_handshake), asio::use_awaitable);
  if (!handshake) co_return std::unexpected(std::move(handshake.error()));
  connection->start_reader();
  co_return std::make_shared<Client>(std::move(ex), std::move(connection));
}

Client::Client(asio::any_io_executor ex, std::shared_ptr<detail::Connection> connection)
    : executor_(std::move(ex)), connection_(std::move(connection)) {}

Client::~Client() { connection_->close("the connection was closed by the client"); }

int Client::server_version() const { return connection_->server_version(); }
std::int32_t Client::client_id() const { return connection_->client_id(); }
const std::string& Client::address() const { return connection_->address(); }
bool Client::connected() const { return connection_->connected(); }

asio::awaitable<std::expected<std::vector<wire::ContractData>, Error>> Client::contract_details(
    wire::Contract contract) {
  auto connection = connection_;
  const int id = connection->next_request_id();
  auto request = wire::req_contract_details(connection->server_version(), id, contract);
  if (!request) co_return std::unexpected(Error{std::move(request.error().text)});

  auto pending = std::make_shared<detail::DetailsRequest>(executor_);
  if (!connection->add_route(id, pending)) {
    co_return std::unexpected(Error{connection->closed_text()});
  }
  detail::RouteGuard guard(*connection, id);
  if (!connection->write(*request)) co_return std::unexpected(Error{connection->closed_text()});

  const auto bound = connection->options().request_timeout;
  const auto deadline = detail::Clock::now() + bound;
  for (;;) {
    if (auto outcome = pending->outcome()) co_return std::move(*outcome);
    if (!co_await detail::wait_until(pending->ready, deadline)) {
      if (auto outcome = pending->outcome()) co_return std::move(*outcome);
      co_return std::unexpected(Error{fmt::format(
          "no answer to the contract details request within {}", detail::duration_text(bound))});
    }
  }
}

asio::awaitable<std::expected<DepthSubscription, Error>> Client::market_depth(
    wire::Contract contract, int rows, bool smart_depth) {
  const int version = connection_->server_version();
  const int id = connection_->next_request_id();
  auto request = wire::req_mkt_depth(version, id, contract, rows, smart_depth);
  if (!request) {
    co_return std::unexpected(Error{std::move(request.error().text), Error::Kind::Refused});
  }
  auto cancel = wire::cancel_mkt_depth(version, id, smart_depth);
  // Named: g++ 12 relocates a ?: temporary inside a co_await bitwise.
  std::string cancel_frame = cancel ? std::move(*cancel) : std::string();
  co_return co_await detail::open_stream<DepthItem>(connection_, executor_, id, std::move(*request),
                                                    std::move(cancel_frame));
}

asio::awaitable<std::expected<TickSubscription, Error>> Client::trade_ticks(
    wire::Contract contract) {
  const int version = connection_->server_version();
  const int id = connection_->next_request_id();
  auto request = wire::req_tick_by_tick(version, id, contract, "AllLast", 0, false);
  if (!request) {
    co_return std::unexpected(Error{std::move(request.error().text), Error::Kind::Refused});
  }
  auto cancel = wire::cancel_tick_by_tick(version, id);
  // Named: g++ 12 relocates a ?: temporary inside a co_await bitwise.
  std::string cancel_frame = cancel ? std::move(*cancel) : std::string();
  co_return co_await detail::open_stream<TickItem>(connection_, executor_, id, std::move(*request),
                                                   std::move(cancel_frame));
}

}  // namespace ostrel::ibkr
