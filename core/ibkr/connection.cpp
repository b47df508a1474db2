#include "ibkr/connection.hpp"

#include <asio/bind_executor.hpp>
#include <asio/post.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <exception>
#include <utility>

#include "ibkr/handshake.hpp"
#include "ibkr/wire/decoders.hpp"
#include "logging/logging.hpp"

namespace ostrel::ibkr::detail {

namespace {

using asio::ip::tcp;

constexpr auto kAsTuple = asio::experimental::as_tuple(asio::use_awaitable);
constexpr std::size_t kReadSize = 64 * 1024;

}  // namespace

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
  if (options_.recorder) {
    segment_ = options_.recorder->begin_segment(server_version_, address_, client_id_);
  }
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
  // The last read emptied the socket: the next one waits for rows to gather. While gathering,
  // the socket's low-water mark is a full read.
  bool drained = false;
  bool gathering = false;
  // Reads are tried at once and only an empty socket is waited for: after the gather there is
  // nearly always something to read, and a read that is not waited for costs no trip through the
  // reactor (no completion posted, no poll of its own).
  asio::error_code ignored;
  self->socket_.non_blocking(true, ignored);
  try {
    for (;;) {
      // Every whole frame of what was read is dispatched, then delivered stream by stream, before
      // the next read: one lock and one wake-up per stream and read, not per row.
      auto frame = self->frames_.next();
      if (frame && *frame) {
        if (self->options_.recorder) self->note_recorded(**frame);
        self->dispatch(**frame);
        continue;
      }
      if (self->recorded_frames_ > 0) {
        self->options_.recorder->append(self->segment_, self->recorded_, self->recorded_frames_);
        self->recorded_frames_ = 0;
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
      if (drained && self->options_.read_gather.count() > 0) {
        // Meanwhile the kernel wakes nobody for each arriving packet, only for a full read's
        // worth.
        if (!gathering) {
          self->socket_.set_option(asio::socket_base::receive_low_watermark(kReadSize), ignored);
          gathering = true;
        }
        self->gather_timer_.expires_after(self->options_.read_gather);
        co_await self->gather_timer_.async_wait(kAsTuple);
        if (self->closed_.load()) co_return;
      } else {
        // Other tasks take their turn between two reads, as they would with a read waited for.
        co_await asio::post(self->executor_, asio::use_awaitable);
        if (self->closed_.load()) co_return;
      }
      const auto space = self->frames_.prepare(kReadSize);
      auto buffer = asio::buffer(space.data(), space.size());
      asio::error_code ec;
      std::size_t n = self->socket_.read_some(buffer, ec);
      while (ec == asio::error::would_block || ec == asio::error::try_again) {
        // Nothing there: wait for the next arrival, whatever its size.
        if (gathering) {
          self->socket_.set_option(asio::socket_base::receive_low_watermark(1), ignored);
          gathering = false;
        }
        auto [wait_ec] =
            co_await self->socket_.async_wait(asio::socket_base::wait_read, kAsTuple);
        if (self->closed_.load()) co_return;
        ec = wait_ec;
        if (!ec) n = self->socket_.read_some(buffer, ec);
      }
      drained = n < space.size();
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
      asio::bind_executor(executor_, [self = shared_from_this()](asio::error_code ec, std::size_t) {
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
  gather_timer_.cancel();
  router_.close(reason);
}

}  // namespace ostrel::ibkr::detail
