/*
 * Opens a gateway session as one coroutine: resolve, connect, send the hello, check the server's
 * version, start the API, then read messages until NextValidId. A timer runs beside these steps
 * and shares a small state object with them, so that each side can tell whether the other has
 * finished. Failures of the steps leave through one lambda, which stops the timer, closes the
 * socket and settles the text. The order matters, since messages after the hello can only be
 * decoded with the version it gave.
 */
#include "ibkr/handshake.hpp"

#include <fmt/format.h>

#include <asio/connect.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>
#include <variant>

#include "ibkr/gateway_items.hpp"
#include "ibkr/router.hpp"
#include "ibkr/wire/decoders.hpp"
#include "ibkr/wire/encoders.hpp"
#include "ibkr/wire/versions.hpp"
#include "logging/logging.hpp"
#include "logging/printable.hpp"
#include "logging/warn_limiter.hpp"

namespace ostrel::ibkr::detail {

namespace {

using asio::ip::tcp;

// Errors come back as values next to the result, so each step is checked with a plain if and
// nothing is thrown for a refused connection or a closed socket.
constexpr auto kAsTuple = asio::experimental::as_tuple(asio::use_awaitable);
constexpr std::size_t kReadSize = 64 * 1024;

// Carries one of two causes: a socket error in `ec`, or a framing error in `frame_error` with `ec`
// left clear. Readers therefore test `frame_error` first.
struct ReadFailure {
  asio::error_code ec;
  std::string frame_error;  // set for an oversized frame
};

// Shared with the timer's handler, which may run after the handshake has returned.
struct HandshakeState {
  explicit HandshakeState(const asio::any_io_executor& ex) : resolver(ex) {}
  tcp::resolver resolver;
  bool timed_out = false;
  bool finished = false;
};

// Hands out frames already buffered before touching the socket, so several messages that arrive in
// one read come back one per call. Bytes beyond the returned frame stay in `frames` for the next
// call.
asio::awaitable<std::expected<std::string_view, ReadFailure>> read_frame(tcp::socket& socket,
                                                                        wire::FrameReader& frames) {
  for (;;) {
    // There are three outcomes: an error that ends the reading, an empty optional when more bytes
    // are needed, or a complete frame.
    auto frame = frames.next();
    if (!frame) co_return std::unexpected(ReadFailure{{}, frame.error().text});
    if (*frame) co_return **frame;
    const auto space = frames.prepare(kReadSize);
    auto [ec, n] =
        co_await socket.async_read_some(asio::buffer(space.data(), space.size()), kAsTuple);
    if (ec) co_return std::unexpected(ReadFailure{ec, {}});
    frames.commit(n);
  }
}

}  // namespace

// Only whole seconds are shortened: 1500 ms has a remainder of 500 and stays "1500 ms", while 2000
// ms becomes "2 s".
std::string duration_text(std::chrono::milliseconds d) {
  if (d.count() % 1000 == 0) return fmt::format("{} s", d.count() / 1000);
  return fmt::format("{} ms", d.count());
}

asio::awaitable<std::expected<int, Error>> handshake(tcp::socket& socket, wire::FrameReader& frames,
                                                     HandshakeParams params) {
  const auto ex = socket.get_executor();
  auto state = std::make_shared<HandshakeState>(ex);
  asio::steady_timer timer(ex, params.timeout);
  // The handshake still runs while `finished` is unset, and with it the socket lives.
  timer.async_wait([&socket, state](asio::error_code ec) {
    // Cancelling the timer cannot recall a handler that expiry has already queued; that one
    // arrives without an error. Checking `finished` as well keeps it from using the socket
    // reference after the handshake has returned.
    if (ec || state->finished) return;
    // Set before the cancel and close, so the step they wake finds it when it reports its failure.
    state->timed_out = true;
    state->resolver.cancel();
    asio::error_code ignored;
    socket.close(ignored);
  });
  const std::string& address = params.address;
  logging::WarnLimiter malformed;
  UnroutedErrors unrouted;

  std::optional<wire::ErrorMessage> last_error;
  // A timeout replaces the caller's text, because the interrupted step only saw its operation
  // cancelled or its socket closed. The last gateway error is added, as it may explain the
  // silence.
  auto fail = [&](std::string text,
                  Error::Kind kind = Error::Kind::Other) -> std::expected<int, Error> {
    state->finished = true;
    timer.cancel();
    asio::error_code ignored;
    socket.close(ignored);
    if (state->timed_out) {
      text = fmt::format("IBKR handshake with {} timed out after {}", address,
                         duration_text(params.timeout));
      if (last_error)
        text +=
            fmt::format(" (last gateway error {})", describe(last_error->code, last_error->text));
    }
    return std::unexpected(Error{std::move(text), kind});
  };
  // Some gateways say "id in use" by closing the socket before any answer.
  auto read_failure_kind = [&](const ReadFailure& f) {
    // A close counts as ClosedInHandshake only if it is the first sign of trouble. After a gateway
    // error or our own timeout the cause is already known, so the kind stays Other.
    const bool closed = f.frame_error.empty() &&
                        (f.ec == asio::error::eof || f.ec == asio::error::connection_reset);
    return closed && !last_error && !state->timed_out ? Error::Kind::ClosedInHandshake
                                                      : Error::Kind::Other;
  };
  auto read_failure_text = [&](const ReadFailure& f) {
    if (!f.frame_error.empty()) {
      return fmt::format("bad handshake reply from {}: {}", address, f.frame_error);
    }
    if (f.ec == asio::error::eof || f.ec == asio::error::connection_reset) {
      if (last_error) {
        return fmt::format(
            "connection to {} closed by the gateway during the handshake after error {}", address,
            describe(last_error->code, last_error->text));
      }
      return fmt::format("connection to {} closed by the gateway during the handshake (early eof)",
                         address);
    }
    return fmt::format("connection to {} failed during the handshake: {}", address,
                       f.ec.message());
  };

  const std::string service = std::to_string(params.port);
  auto [resolve_ec, endpoints] =
      co_await state->resolver.async_resolve(params.host, service, kAsTuple);
  if (resolve_ec) {
    co_return fail(fmt::format("cannot resolve {}: {}", address, resolve_ec.message()));
  }
  // Tries the resolved endpoints in turn until one accepts, so a host name with several addresses
  // fails only after the last.
  auto [connect_ec, endpoint] = co_await asio::async_connect(socket, endpoints, kAsTuple);
  if (connect_ec) {
    co_return fail(fmt::format("cannot connect to {}: {}", address, connect_ec.message()));
  }
  asio::error_code ignored;
  // Lets small messages leave at once instead of waiting to be merged. A failure here costs only
  // latency, so it is ignored.
  socket.set_option(tcp::no_delay(true), ignored);

  // Named because the write only refers to these bytes: they must outlive the suspension. The same
  // goes for `start` below.
  const std::string hello = wire::encode_hello();
  if (auto [ec, n] = co_await asio::async_write(socket, asio::buffer(hello), kAsTuple); ec) {
    co_return fail(read_failure_text(ReadFailure{ec, {}}));
  }

  auto reply = co_await read_frame(socket, frames);
  if (!reply) co_return fail(read_failure_text(reply.error()), read_failure_kind(reply.error()));
  auto server_hello = wire::decode_server_hello(*reply);
  if (!server_hello) {
    co_return fail(fmt::format("unreadable handshake reply from {}: {}", address,
                               server_hello.error().text()));
  }
  const int version = server_hello->server_version;
  // Tested before the range check, which would also turn a negative version away but with a less
  // telling text.
  if (version < 0) {
    co_return fail(fmt::format(
        "gateway at {} answered with server version {} (a redirect), which is not supported",
        address, version));
  }
  if (version < wire::kClientMinVersion || version > wire::kClientMaxVersion) {
    co_return fail(fmt::format("gateway at {} answered with server version {}, outside {}..{}",
                               address, version, wire::kClientMinVersion,
                               wire::kClientMaxVersion));
  }
  const std::string start = wire::start_api(version, params.client_id);
  if (auto [ec, n] = co_await asio::async_write(socket, asio::buffer(start), kAsTuple); ec) {
    co_return fail(read_failure_text(ReadFailure{ec, {}}));
  }

  // Other messages may come before NextValidId. Those that are not errors are passed over.
  for (;;) {
    auto frame = co_await read_frame(socket, frames);
    if (!frame) co_return fail(read_failure_text(frame.error()), read_failure_kind(frame.error()));
    auto message = wire::decode(*frame, version);
    // The frame's bounds are already known here, so one unreadable message can be skipped without
    // losing the start of the next.
    if (!message) {
      malformed.warn(logging::ibkr(), [&] {
        return fmt::format("Skipped a malformed IBKR message: {}",
                           logging::printable(message.error().text()));
      });
      continue;
    }
    if (std::holds_alternative<wire::NextValidId>(*message)) break;
    if (auto* error = std::get_if<wire::ErrorMessage>(&*message)) {
      // Only the session-wide form, with id -1, ends the handshake at once. An error with any
      // other id or code is logged and the wait goes on.
      if (error->id == -1 && error->code == 326) {
        co_return fail(fmt::format("client id {} already in use (error 326: {})", params.client_id,
                                   logging::printable(error->text)),
                       Error::Kind::ClientIdInUse);
      }
      unrouted.log(*error);
      // Logged first, since this moves the text away. Notices are not kept: a 2104 leaves
      // `last_error` as it was, so a close right after it can still count as ClosedInHandshake.
      if (!is_notice_code(error->code)) last_error = std::move(*error);
    }
  }
  malformed.flush();
  // Set before the cancel, so a timer handler already queued leaves the socket open for the
  // session.
  state->finished = true;
  timer.cancel();
  co_return version;
}

}  // namespace ostrel::ibkr::detail
