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
#include "ibkr/depth_mapping.hpp"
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
constexpr int kDepthReset = wire::kDepthResetCode;
constexpr int kDelayedData = 10167;
// A stock on SMART has one record; a flood of them must not pile up until the time bound.
constexpr std::size_t kMaxContractRecords = 64;

template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};

// "10 s", or "250 ms" for bounds that are not whole seconds (tests use short ones).
std::string duration_text(std::chrono::milliseconds d) {
  if (d.count() % 1000 == 0) return fmt::format("{} s", d.count() / 1000);
  return fmt::format("{} ms", d.count());
}

// An error for a fresh request that means the gateway will send nothing else for it: anything
// but the warnings that come ahead of or along with the data.
bool is_refusal(int code) {
  return !is_notice_code(code) && code != kDepthReset && code != kDelayedData;
}

// Farm notices that say data is not flowing: market data (2103), historical data (2105), security
// definitions (2157), and the link between the gateway and the server (2110).
bool is_farm_trouble(int code) {
  return code == 2103 || code == 2105 || code == 2110 || code == 2157;
}

// Waits for a notification until the deadline; false on time-out. Only a wake-up token can be
// lost to the timer here, never a value: callers look at their state again after either outcome.
asio::awaitable<bool> wait_until(rt::Notifier& notifier, Clock::time_point deadline) {
  asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
  auto which = co_await (notifier.wait() || timer.async_wait(asio::use_awaitable));
  co_return which.index() == 0;
}

}  // namespace

// One contract-details request: records until the end marker, or a failure.
struct DetailsRequest {
  explicit DetailsRequest(asio::any_io_executor ex) : ready(std::move(ex)) {}

  // False once the request holds as many records as it may.
  bool add(wire::ContractData record) {
    std::lock_guard lock(mutex);
    if (finished) return true;
    if (records.size() >= kMaxContractRecords) return false;
    records.push_back(std::move(record));
    return true;
  }
  void finish(std::optional<std::string> failure) {
    {
      std::lock_guard lock(mutex);
      if (finished) return;
      finished = true;
      error = std::move(failure);
      if (error) std::vector<wire::ContractData>().swap(records);
    }
    ready.notify();
  }
  std::optional<std::expected<std::vector<wire::ContractData>, Error>> outcome() {
    std::lock_guard lock(mutex);
    if (!finished) return std::nullopt;
    if (error) return std::unexpected(Error{*error});
    return std::move(records);
  }

  std::mutex mutex;
  std::vector<wire::ContractData> records;
  bool finished = false;
  std::optional<std::string> error;
  rt::Notifier ready;
};

template <class Item>
using Stream = rt::BoundedQueue<Item>;
using DepthStream = Stream<DepthItem>;
using TickStream = Stream<TickItem>;
using Route = std::variant<std::shared_ptr<DepthStream>, std::shared_ptr<TickStream>,
                           std::shared_ptr<DetailsRequest>>;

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

  bool add_route(int id, Route route) {
    std::lock_guard lock(routes_mutex_);
    if (closed_.load()) return false;
    routes_.insert_or_assign(id, std::move(route));
    routes_version_.fetch_add(1);
    return true;
  }
  void remove_route(int id) {
    std::lock_guard lock(routes_mutex_);
    if (routes_.erase(id) > 0) routes_version_.fetch_add(1);
  }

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
  struct ReadFailure {
    asio::error_code ec;
    std::string frame_error;  // set for an oversized frame
  };

  // Shared with the handshake's timer handler, which may run after the handshake has returned.
  struct HandshakeState {
    explicit HandshakeState(const asio::any_io_executor& ex) : resolver(ex) {}
    tcp::resolver resolver;
    bool timed_out = false;
    bool finished = false;
  };

  asio::awaitable<std::expected<std::string_view, ReadFailure>> read_frame();
  void write_next();
  void shutdown(std::string reason);
  void log_unrouted_error(const wire::ErrorMessage& m);

  // What one socket read decoded for one stream, delivered in one go before the next read.
  template <class Item>
  struct Pending {
    std::shared_ptr<Stream<Item>> stream;  // null: a free slot, its vector kept for reuse
    std::vector<Item> items;
    std::size_t delivered = 0;
  };

  // Decodes one payload and hands its content to the request it belongs to; stream items wait
  // in pending_depth_ / pending_tick_ for deliver().
  void dispatch(std::string_view payload);

  template <class Item>
  void push(const std::shared_ptr<Stream<Item>>& stream, Item item);
  // Hands every pending batch to its stream, each under one lock and with one wake-up. False
  // when a stream is full: `waiting` is set to it, and what did not fit stays pending.
  template <class Item>
  static bool deliver(std::vector<Pending<Item>>& pending,
                      std::shared_ptr<Stream<Item>>& waiting);
  // Reader only. Almost every message is for the request before it, so the last route found is
  // kept while the table is unchanged: no lock and no reference counting per message.
  const Route* find_route(int id) {
    const auto version = routes_version_.load();
    if (cached_route_ && cached_id_ == id && cached_version_ == version) return &*cached_route_;
    std::lock_guard lock(routes_mutex_);
    cached_route_.reset();
    auto it = routes_.find(id);
    if (it == routes_.end()) return nullptr;
    cached_route_ = it->second;
    cached_id_ = id;
    cached_version_ = version;
    return &*cached_route_;
  }

  // A gateway sending garbage by the thousand gets one line, then a count now and then.
  void warn_malformed(const std::string& why) {
    malformed_.warn(logging::ibkr(), [&] {
      return fmt::format("Skipped a malformed IBKR message: {}", logging::printable(why));
    });
  }

  std::shared_ptr<DepthStream> any_depth_stream() {
    std::lock_guard lock(routes_mutex_);
    for (const auto& [id, route] : routes_) {
      if (const auto* stream = std::get_if<std::shared_ptr<DepthStream>>(&route)) return *stream;
    }
    return nullptr;
  }

  asio::strand<asio::any_io_executor> strand_;
  tcp::socket socket_;
  wire::FrameReader frames_;
  std::string address_;
  std::int32_t client_id_;
  ClientOptions options_;
  int server_version_ = 0;
  std::atomic<int> next_id_{1};
  std::atomic<bool> closed_{false};

  std::mutex routes_mutex_;
  std::unordered_map<int, Route> routes_;
  std::atomic<std::uint64_t> routes_version_{0};
  std::optional<Route> cached_route_;  // reader only
  int cached_id_ = 0;
  std::uint64_t cached_version_ = 0;

  std::mutex write_mutex_;
  std::string out_pending_;
  std::string out_inflight_;  // strand only
  bool write_active_ = false;

  logging::WarnLimiter malformed_;

  // Reader only. A stream the reader waits on for room is ended by shutdown: nobody may drain it.
  std::vector<Pending<DepthItem>> pending_depth_;
  std::vector<Pending<TickItem>> pending_tick_;
  std::shared_ptr<DepthStream> waiting_depth_;
  std::shared_ptr<TickStream> waiting_tick_;
};

asio::awaitable<std::expected<std::string_view, Connection::ReadFailure>> Connection::read_frame() {
  for (;;) {
    auto frame = frames_.next();
    if (!frame) co_return std::unexpected(ReadFailure{{}, frame.error().text});
    if (*frame) co_return **frame;
    const auto space = frames_.prepare(kReadSize);
    auto [ec, n] =
        co_await socket_.async_read_some(asio::buffer(space.data(), space.size()), kAsTuple);
    if (ec) co_return std::unexpected(ReadFailure{ec, {}});
    frames_.commit(n);
  }
}

asio::awaitable<std::expected<void, Error>> Connection::handshake(std::string host,
                                                                  std::uint16_t port) {
  auto state = std::make_shared<HandshakeState>(strand_);
  asio::steady_timer timer(strand_, options_.handshake_timeout);
  timer.async_wait([self = shared_from_this(), state](asio::error_code ec) {
    if (ec || state->finished) return;
    state->timed_out = true;
    state->resolver.cancel();
    asio::error_code ignored;
    self->socket_.close(ignored);
  });

  std::optional<wire::ErrorMessage> last_error;
  auto fail = [&](std::string text,
                  Error::Kind kind = Error::Kind::Other) -> std::expected<void, Error> {
    state->finished = true;
    timer.cancel();
    asio::error_code ignored;
    socket_.close(ignored);
    closed_.store(true);
    if (state->timed_out) {
      text = fmt::format("IBKR handshake with {} timed out after {}", address_,
                         duration_text(options_.handshake_timeout));
      if (last_error)
        text +=
            fmt::format(" (last gateway error {})", describe(last_error->code, last_error->text));
    }
    return std::unexpected(Error{std::move(text), kind});
  };
  // Some gateways say "id in use" by closing the socket before any answer.
  auto read_failure_kind = [&](const ReadFailure& f) {
    const bool closed = f.frame_error.empty() &&
                        (f.ec == asio::error::eof || f.ec == asio::error::connection_reset);
    return closed && !last_error && !state->timed_out ? Error::Kind::ClientIdInUse
                                                      : Error::Kind::Other;
  };
  auto read_failure_text = [&](const ReadFailure& f) {
    if (!f.frame_error.empty()) {
      return fmt::format("bad handshake reply from {}: {}", address_, f.frame_error);
    }
    if (f.ec == asio::error::eof || f.ec == asio::error::connection_reset) {
      if (last_error) {
        return fmt::format(
            "connection to {} closed by the gateway during the handshake after error {}", address_,
            describe(last_error->code, last_error->text));
      }
      return fmt::format("connection to {} closed by the gateway during the handshake (early eof)",
                         address_);
    }
    return fmt::format("connection to {} failed during the handshake: {}", address_,
                       f.ec.message());
  };

  const std::string service = std::to_string(port);
  auto [resolve_ec, endpoints] = co_await state->resolver.async_resolve(host, service, kAsTuple);
  if (resolve_ec) {
    co_return fail(fmt::format("cannot resolve {}: {}", address_, resolve_ec.message()));
  }
  auto [connect_ec, endpoint] = co_await asio::async_connect(socket_, endpoints, kAsTuple);
  if (connect_ec) {
    co_return fail(fmt::format("cannot connect to {}: {}", address_, connect_ec.message()));
  }
  asio::error_code ignored;
  socket_.set_option(tcp::no_delay(true), ignored);

  const std::string hello = wire::encode_hello();
  if (auto [ec, n] = co_await asio::async_write(socket_, asio::buffer(hello), kAsTuple); ec) {
    co_return fail(read_failure_text(ReadFailure{ec, {}}));
  }

  auto reply = co_await read_frame();
  if (!reply) co_return fail(read_failure_text(reply.error()), read_failure_kind(reply.error()));
  auto server_hello = wire::decode_server_hello(*reply);
  if (!server_hello) {
    co_return fail(fmt::format("unreadable handshake reply from {}: {}", address_,
                               server_hello.error().text()));
  }
  const int version = server_hello->server_version;
  if (version < 0) {
    co_return fail(fmt::format(
        "gateway at {} answered with server version {} (a redirect), which is not supported",
        address_, version));
  }
  if (version < wire::kClientMinVersion || version > wire::kClientMaxVersion) {
    co_return fail(fmt::format("gateway at {} answered with server version {}, outside {}..{}",
                               address_, version, wire::kClientMinVersion,
                               wire::kClientMaxVersion));
  }
  server_version_ = version;

  const std::string start = wire::start_api(version, client_id_);
  if (auto [ec, n] = co_await asio::async_write(socket_, asio::buffer(start), kAsTuple); ec) {
    co_return fail(read_failure_text(ReadFailure{ec, {}}));
  }

  for (;;) {
    auto frame = co_await read_frame();
    if (!frame) co_return fail(read_failure_text(frame.error()), read_failure_kind(frame.error()));
    auto message = wire::decode(*frame, version);
    if (!message) {
      warn_malformed(message.error().text());
      continue;
    }
    if (std::holds_alternative<wire::NextValidId>(*message)) break;
    if (auto* error = std::get_if<wire::ErrorMessage>(&*message)) {
      if (error->id == -1 && error->code == 326) {
        co_return fail(fmt::format("client id {} already in use (error 326: {})", client_id_,
                                   logging::printable(error->text)),
                       Error::Kind::ClientIdInUse);
      }
      log_unrouted_error(*error);
      if (!is_notice_code(error->code)) last_error = std::move(*error);
    }
  }
  state->finished = true;
  timer.cancel();
  co_return std::expected<void, Error>{};
}

// The farm notices every session opens with ("OK", "inactive", "connecting") are routine: kept
// out of the output, which lists only what the operations report. A farm that is broken or lost,
// and anything else at connection level (connectivity lost or restored, a port reset), is worth
// a warning.
void Connection::log_unrouted_error(const wire::ErrorMessage& m) {
  const std::string text = describe(m.code, m.text);
  const bool routine = is_notice_code(m.code) && !is_farm_trouble(m.code);
  if (m.id == -1) {
    if (routine) {
      logging::ibkr().debug("IBKR notice: {}", text);
    } else {
      logging::ibkr().warn("IBKR error: {}", text);
    }
  } else if (routine) {
    logging::ibkr().debug("IBKR notice for request {}: {}", m.id, text);
  } else {
    logging::ibkr().warn("IBKR error for request {}: {}", m.id, text);
  }
}

template <class Item>
void Connection::push(const std::shared_ptr<Stream<Item>>& stream, Item item) {
  auto& pending = [this]() -> std::vector<Pending<Item>>& {
    if constexpr (std::is_same_v<Item, DepthItem>) {
      return pending_depth_;
    } else {
      return pending_tick_;
    }
  }();
  Pending<Item>* free = nullptr;
  for (auto& p : pending) {
    if (p.stream == stream) {
      p.items.push_back(std::move(item));
      return;
    }
    if (!p.stream && !free) free = &p;
  }
  if (!free) free = &pending.emplace_back();
  free->stream = stream;
  free->items.push_back(std::move(item));
}

template <class Item>
bool Connection::deliver(std::vector<Pending<Item>>& pending,
                         std::shared_ptr<Stream<Item>>& waiting) {
  for (auto& p : pending) {
    if (!p.stream) continue;
    // Gone: the consumer let go, or the stream ended; what is left is dropped.
    if (p.stream->push_many(p.items, p.delivered) == rt::Push::Full) {
      waiting = p.stream;
      return false;
    }
    p.stream.reset();
    p.items.clear();
    p.delivered = 0;
  }
  waiting.reset();
  return true;
}

void Connection::dispatch(std::string_view payload) {
  auto decoded = wire::decode(payload, server_version_);
  if (!decoded) {
    warn_malformed(decoded.error().text());
    return;
  }
  // A message of the wrong kind for a contract-details request fails it; streams ignore it.
  auto unexpected_for_details = [this](int id, int msg_id) {
    auto route = find_route(id);
    if (!route) return;
    if (auto* details = std::get_if<std::shared_ptr<DetailsRequest>>(&*route)) {
      remove_route(id);
      (*details)->finish(
          fmt::format("unexpected message {} for the contract details request", msg_id));
    }
  };
  auto to_depth = [this](int id) -> const std::shared_ptr<DepthStream>* {
    const Route* route = find_route(id);
    return route ? std::get_if<std::shared_ptr<DepthStream>>(route) : nullptr;
  };

  std::visit(
      Overloaded{
          [&](wire::MktDepthL2& m) {
            if (const auto* stream = to_depth(m.req_id)) {
              auto row = to_depth_update(m);
              push(*stream, row ? DepthItem(std::move(*row)) : DepthItem(std::move(row.error())));
              return;
            }
            unexpected_for_details(m.req_id, wire::msg_id::kMktDepthL2);
          },
          [&](wire::MktDepth& m) {
            if (const auto* stream = to_depth(m.req_id)) {
              auto row = to_depth_update(m);
              push(*stream, row ? DepthItem(std::move(*row)) : DepthItem(std::move(row.error())));
              return;
            }
            unexpected_for_details(m.req_id, wire::msg_id::kMktDepth);
          },
          [&](wire::TickByTickLast& m) {
            auto route = find_route(m.req_id);
            if (route) {
              if (auto* s = std::get_if<std::shared_ptr<TickStream>>(&*route)) {
                push(*s, TickItem(TickPrint{m.time, m.price, m.size, std::string(m.exchange)}));
                return;
              }
            }
            unexpected_for_details(m.req_id, wire::msg_id::kTickByTick);
          },
          [&](wire::TickByTickBidAsk& m) {
            unexpected_for_details(m.req_id, wire::msg_id::kTickByTick);
          },
          [&](wire::TickByTickMidPoint& m) {
            unexpected_for_details(m.req_id, wire::msg_id::kTickByTick);
          },
          [&](wire::ContractData& m) {
            if (auto route = find_route(m.req_id)) {
              if (auto* d = std::get_if<std::shared_ptr<DetailsRequest>>(&*route)) {
                const int id = m.req_id;
                if (!(*d)->add(std::move(m))) {
                  auto request = *d;  // the route owned the pointer
                  remove_route(id);
                  request->finish(fmt::format(
                      "more than {} contract details records for one request; a stock has one",
                      kMaxContractRecords));
                }
              }
            }
          },
          [&](wire::ContractDataEnd& m) {
            if (auto route = find_route(m.req_id)) {
              if (auto* d = std::get_if<std::shared_ptr<DetailsRequest>>(&*route)) {
                remove_route(m.req_id);
                (*d)->finish(std::nullopt);
              }
            }
          },
          [&](wire::ErrorMessage& m) {
            const Route* route = m.id == -1 ? nullptr : find_route(m.id);
            if (!route) {
              log_unrouted_error(m);
              // The feed has to know when the gateway loses or regains its server: the depth
              // stream carries it.
              if (m.id == -1 && is_connectivity_code(m.code)) {
                if (auto stream = any_depth_stream()) {
                  push(stream, DepthItem(Notice{m.code, std::move(m.text)}));
                }
              }
              return;
            }
            std::visit(
                Overloaded{
                    [&](const std::shared_ptr<DepthStream>& s) {
                      DepthItem item = is_notice_code(m.code)
                                           ? DepthItem(Notice{m.code, std::move(m.text)})
                                           : DepthItem(GatewayError{m.code, std::move(m.text)});
                      push(s, std::move(item));
                    },
                    [&](const std::shared_ptr<TickStream>& s) {
                      push(s, TickItem(GatewayError{m.code, std::move(m.text)}));
                    },
                    [&](const std::shared_ptr<DetailsRequest>& d) {
                      remove_route(m.id);
                      d->finish(describe(m.code, m.text));
                    },
                },
                *route);
          },
          [](auto&) {},
      },
      *decoded);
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
      while (!deliver(self->pending_depth_, self->waiting_depth_)) {
        co_await self->waiting_depth_->wait_space();
      }
      while (!deliver(self->pending_tick_, self->waiting_tick_)) {
        co_await self->waiting_tick_->wait_space();
      }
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
  std::unordered_map<int, Route> routes;
  {
    std::lock_guard lock(routes_mutex_);
    if (closed_.exchange(true)) return;
    routes.swap(routes_);
  }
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
  for (auto& [id, route] : routes) {
    std::visit(Overloaded{
                   [&](const std::shared_ptr<DetailsRequest>& d) { d->finish(reason); },
                   [&](const auto& stream) { stream->end(reason); },
               },
               route);
  }
  // The reader may be waiting for room in a stream that nobody drains any more.
  if (waiting_depth_) waiting_depth_->end(reason);
  if (waiting_tick_) waiting_tick_->end(reason);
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
asio::awaitable<std::optional<Error>> await_refusal(Stream<Item>& stream,
                                                    std::chrono::milliseconds window) {
  const auto deadline = Clock::now() + window;
  auto passable = [](const Item& item) {
    if constexpr (std::is_same_v<Item, DepthItem>) {
      if (std::holds_alternative<Notice>(item)) return true;
    }
    const auto* error = std::get_if<GatewayError>(&item);
    return error != nullptr && !is_refusal(error->code);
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
  auto stream = std::make_shared<Stream<Item>>(ex, connection->options().stream_capacity);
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
