/*
 * Opens a gateway connection and runs requests over it as coroutines. connect() completes the
 * handshake before the reader starts and a Client exists. Each request takes an id, encodes its
 * frame, registers a route under that id and only then writes, so an answer has somewhere to go.
 * Contract details wait for one outcome; depth and trade streams share open_stream(), which holds
 * back the subscription until data arrives, the gateway refuses or the refusal window passes.
 */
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

#include "ibkr/handshake.hpp"
#include "ibkr/router.hpp"
#include "ibkr/wire/decoders.hpp"
#include "ibkr/wire/encoders.hpp"
#include "ibkr/wire/frame.hpp"
#include "ibkr/wire/message_ids.hpp"
#include "ibkr/wire/versions.hpp"
#include "logging/logging.hpp"
#include "logging/printable.hpp"
#include "logging/warn_limiter.hpp"
#include "rt/task.hpp"

namespace ostrel::ibkr {

namespace detail {

namespace {

using asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;
using Clock = std::chrono::steady_clock;


// Waits for a notification until the deadline; false on time-out. Only a wake-up token can be
// lost to the timer here, never a value: callers look at their state again after either outcome.
asio::awaitable<bool> wait_until(rt::Notifier& notifier, Clock::time_point deadline) {
  asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
  // The || operator finishes with whichever wait completes first and cancels the other; index 0 is
  // the notifier.
  auto which = co_await (notifier.wait() || timer.async_wait(asio::use_awaitable));
  co_return which.index() == 0;
}

}  // namespace

namespace {

// Removes a request's route however the waiting coroutine ends.
class RouteGuard {
 public:
  // Keeps a plain reference, so the connection must outlive the guard; contract_details() ensures
  // it with a local shared pointer declared earlier.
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
  // One deadline for the whole loop: a run of notices does not extend the window.
  const auto deadline = Clock::now() + window;
  auto passable = [](const Item& item) {
    // Tested at compile time because get_if and holds_alternative do not compile for a type the
    // variant lacks; the Notice check is made for depth items only.
    if constexpr (std::is_same_v<Item, DepthItem>) {
      if (std::holds_alternative<Notice>(item)) return true;
    }
    const auto* error = std::get_if<GatewayError>(&item);
    return error != nullptr && !is_refusal_code(error->code);
  };
  stream.watch_every_push(true);
  std::optional<Error> verdict;
  for (bool waiting = true;;) {
    // Looked at before ended(), so a refusal that is queued when the stream ends is reported as
    // the refusal and not as the end reason. Data leaves the verdict empty.
    if (auto first = stream.first_not(passable)) {
      if (const auto* error = std::get_if<GatewayError>(&*first)) {
        verdict = Error{describe(error->code, error->text), Error::Kind::Refused, error->code};
      }
      break;
    }
    if (stream.ended()) {
      verdict = Error{stream.end_reason()};
      break;
    }
    if (!waiting) break;
    const auto notifier = stream.consumer_notifier();
    // A time-out does not leave the loop at once: waiting turns false and the queue is looked at
    // once more, so an item that came together with the timer still counts.
    waiting = co_await wait_until(*notifier, deadline);
  }
  stream.watch_every_push(false);
  co_return verdict;
}

// Shared by both kinds of stream. The connection and executor are taken by reference, so the
// caller's objects must live until this coroutine finishes. The subscription is returned only on
// success; a failed write or a refusal calls forget() on it and returns the error.
template <class Item>
asio::awaitable<std::expected<Subscription<Item>, Error>> open_stream(
    const std::shared_ptr<Connection>& connection, const asio::any_io_executor& ex, int id,
    std::string request, std::string cancel) {
  auto stream = std::make_shared<rt::BoundedQueue<Item>>(ex, connection->options().stream_capacity);
  // The weak pointer keeps the stream from prolonging the connection's life; once the connection
  // is gone, a release does nothing. The cancel frame is passed on only when stop is true,
  // otherwise an empty one.
  stream->on_release([owner = std::weak_ptr(connection), id, cancel = std::move(cancel)](bool stop) {
    if (auto connection = owner.lock()) {
      connection->release_request(id, stop ? std::string_view(cancel) : std::string_view());
    }
  });
  // The route comes before the write, or a fast answer could find no stream under its id.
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
  // The handshake runs on the connection's executor, while this coroutine resumes on its own.
  auto handshake =
      co_await asio::co_spawn(connection->executor(), std::move(run_handshake), asio::use_awaitable);
  if (!handshake) co_return std::unexpected(std::move(handshake.error()));
  // Started only after a successful handshake, which needs the gateway's first replies for itself.
  connection->start_reader();
  co_return std::make_shared<Client>(std::move(ex), std::move(connection));
}

Client::Client(asio::any_io_executor ex, std::shared_ptr<detail::Connection> connection)
    : executor_(std::move(ex)), connection_(std::move(connection)) {}

// Closes explicitly because a running contract_details() holds its own shared pointer, so dropping
// this one need not end the connection.
Client::~Client() { connection_->close("the connection was closed by the client"); }

int Client::server_version() const { return connection_->server_version(); }
std::int32_t Client::client_id() const { return connection_->client_id(); }
const std::string& Client::address() const { return connection_->address(); }
bool Client::connected() const { return connection_->connected(); }

asio::awaitable<std::expected<std::vector<wire::ContractData>, Error>> Client::contract_details(
    wire::Contract contract) {
  // A copy, so the connection outlives the wait even if the Client is destroyed meanwhile.
  auto connection = connection_;
  const int id = connection->next_request_id();
  auto request = wire::req_contract_details(connection->server_version(), id, contract);
  // A request that cannot be encoded ends here, before it is recorded, routed or written; its id
  // is simply not used.
  if (!request) co_return std::unexpected(Error{std::move(request.error().text)});

  connection->record_request({record::StreamKind::Details, id, 0, contract.symbol});
  auto pending = std::make_shared<detail::DetailsRequest>(executor_);
  if (!connection->add_route(id, pending)) {
    co_return std::unexpected(Error{connection->closed_text()});
  }
  // Created only once the route exists; from here each way out, including an exception, removes
  // it.
  detail::RouteGuard guard(*connection, id);
  if (!connection->write(*request)) co_return std::unexpected(Error{connection->closed_text()});

  const auto bound = connection->options().request_timeout;
  const auto deadline = detail::Clock::now() + bound;
  for (;;) {
    if (auto outcome = pending->outcome()) co_return std::move(*outcome);
    if (!co_await detail::wait_until(pending->ready, deadline)) {
      // The outcome may have been set just as the timer fired, so it is checked again before a
      // time-out is reported.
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
    // An encoding failure is marked Refused, the same kind a gateway refusal gets in
    // await_refusal(), so callers handle both alike.
    co_return std::unexpected(Error{std::move(request.error().text), Error::Kind::Refused});
  }
  // Encoded now, with the same id and smart_depth as the request, since the release callback only
  // has the finished text to send. If encoding fails, the frame is empty.
  auto cancel = wire::cancel_mkt_depth(version, id, smart_depth);
  // Named: g++ 12 relocates a ?: temporary inside a co_await bitwise.
  std::string cancel_frame = cancel ? std::move(*cancel) : std::string();
  connection_->record_request({record::StreamKind::Depth, id, rows, contract.symbol});
  co_return co_await detail::open_stream<DepthItem>(connection_, executor_, id, std::move(*request),
                                                    std::move(cancel_frame));
}

// Takes the same path as market_depth() with tick items: encode, prepare the cancel frame, record,
// then open the stream.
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
  // Recorded before the write, so a request whose write fails has been recorded too.
  connection_->record_request({record::StreamKind::Trades, id, 0, contract.symbol});
  co_return co_await detail::open_stream<TickItem>(connection_, executor_, id, std::move(*request),
                                                   std::move(cancel_frame));
}

}  // namespace ostrel::ibkr
