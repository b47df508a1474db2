/*
 * Accepts clients on the loopback address and runs one session coroutine for each, all on a single
 * io_context thread. The acceptor and the session list belong to that thread while it runs, so
 * stop() posts its closing work there and touches them directly only after the join. Callers on
 * other threads see the server through the port and the counters. A server can be started again
 * after a stop, and the joinable thread is what marks it as running.
 */
#include "simgw/server.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <atomic>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "simgw/session.hpp"

namespace ostrel::simgw {

using asio::ip::tcp;

struct Server::Impl {
  Shared shared;
  std::atomic<std::uint16_t> port{0};
  std::thread thread;
  // Declared last: destroyed first, taking the suspended coroutines (and their sessions) with it
  // while everything they point to is still alive.
  std::unique_ptr<asio::io_context> io;
  std::unique_ptr<tcp::acceptor> acceptor;
  // Weak, so that the list does not keep a finished session alive.
  std::vector<std::weak_ptr<Session>> sessions;

  asio::awaitable<void> accept_loop() {
    std::uint64_t serial = 0;
    asio::steady_timer backoff(*io);
    for (;;) {
      auto [ec, socket] = co_await acceptor->async_accept(use_nothrow);
      // Checked before the error, since closing the acceptor also completes the wait with one; the
      // loop would otherwise keep retrying on a closed listener.
      if (!acceptor->is_open()) co_return;
      if (ec) {
        // Out of descriptors and the like: try again shortly instead of spinning.
        backoff.expires_after(std::chrono::milliseconds(50));
        co_await backoff.async_wait(use_nothrow);
        continue;
      }
      asio::error_code ignored;
      socket.set_option(tcp::no_delay(true), ignored);
      auto session = std::make_shared<Session>(std::move(socket), shared, ++serial);
      // Drops ended sessions at each accept, so the list does not grow with every connection ever
      // made.
      std::erase_if(sessions, [](const auto& w) { return w.expired(); });
      sessions.push_back(session);
      asio::co_spawn(*io, session->run(), asio::detached);
    }
  }
};

Server::Server() : Server(Options{}) {}

Server::Server(Options options) : impl_(std::make_unique<Impl>()) { start(std::move(options)); }

Server::~Server() { stop(); }

void Server::start(Options options) {
  // Checked before anything is changed, so a refused call leaves the running server's options as
  // they were.
  if (impl_->thread.joinable()) throw std::logic_error("simulated gateway already running");
  impl_->shared.options = std::move(options);
  impl_->io = std::make_unique<asio::io_context>(1);
  impl_->acceptor = std::make_unique<tcp::acceptor>(*impl_->io);
  const tcp::endpoint endpoint(asio::ip::address_v4::loopback(), impl_->shared.options.port);
  auto& acceptor = *impl_->acceptor;
  acceptor.open(endpoint.protocol());
  // Must come before the bind: it lets a restart take the same port while old connections still
  // linger in the system.
  acceptor.set_option(tcp::acceptor::reuse_address(true));
  acceptor.bind(endpoint);
  acceptor.listen();
  // Asks the socket, because a requested port of 0 is replaced by one the system picks.
  impl_->port = acceptor.local_endpoint().port();
  impl_->shared.port = impl_->port;
  // Queued before the thread starts, since run() returns at once when the context has no work.
  asio::co_spawn(*impl_->io, impl_->accept_loop(), asio::detached);
  impl_->thread = std::thread([io = impl_->io.get()] { io->run(); });
}

void Server::stop() {
  if (!impl_->thread.joinable()) return;
  asio::post(*impl_->io, [impl = impl_.get()] {
    asio::error_code ignored;
    impl->acceptor->close(ignored);
    for (auto& weak : impl->sessions) {
      if (auto session = weak.lock()) session->close();
    }
    // run() returns without waiting for suspended coroutines; those are destroyed with the context
    // below.
    impl->io->stop();
  });
  impl_->thread.join();
  impl_->sessions.clear();
  // The acceptor refers to the context, so it has to go first.
  impl_->acceptor.reset();
  impl_->io.reset();
  impl_->port = 0;
}

std::uint16_t Server::port() const { return impl_->port; }

// The counters are read one after another while the server runs, so the result is not a snapshot
// of one instant.
Stats Server::stats() const {
  const auto& c = impl_->shared.counters;
  Stats s;
  s.live_connections = c.live_connections;
  s.connections = c.connections;
  {
    std::lock_guard lock(impl_->shared.ids_mutex);
    s.client_ids.assign(impl_->shared.client_ids.begin(), impl_->shared.client_ids.end());
  }
  s.req_mkt_depth = c.req_mkt_depth;
  s.cancel_mkt_depth = c.cancel_mkt_depth;
  s.req_tick_by_tick = c.req_tick_by_tick;
  s.cancel_tick_by_tick = c.cancel_tick_by_tick;
  s.req_contract_details = c.req_contract_details;
  s.depth_messages_sent = c.depth_messages_sent;
  s.trade_prints_sent = c.trade_prints_sent;
  s.live_depth_streams = c.live_depth_streams;
  s.live_trade_streams = c.live_trade_streams;
  s.notices_sent = c.notices_sent;
  s.subscriptions_lost = c.subscriptions_lost;
  s.junk_depth_rows_sent = c.junk_depth_rows_sent;
  s.junk_prints_sent = c.junk_prints_sent;
  s.garbage_frames_sent = c.garbage_frames_sent;
  s.contract_records_sent = c.contract_records_sent;
  return s;
}

bool Server::wait_for(const std::function<bool(const Stats&)>& pred,
                      std::chrono::milliseconds timeout) const {
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    // Tested before the deadline, so even a zero timeout checks once.
    if (pred(stats())) return true;
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

}  // namespace ostrel::simgw
