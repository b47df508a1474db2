#pragma once

#include <gtest/gtest.h>

#include <asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "ibkr/client.hpp"
#include "rt/channel.hpp"
#include "rt/runtime.hpp"
#include "testing/async_run.hpp"
#include "testing/log_capture.hpp"
#include "testing/script_peer.hpp"

namespace ostrel::testing {

// What the client's integration tests share: a runtime, captured logs, a scripted peer on
// loopback and a client connected to it, and taking what a stream delivers.
class PeerFixture : public ::testing::Test {
 protected:
  // A task still streaming ends once its connection does; let it finish before the runtime goes.
  void finish_stream(std::string_view ended_line) {
    const bool streaming = wait_for_line(logs_, "subscription active", std::chrono::milliseconds(0));
    client_.reset();
    peer_.reset();
    if (streaming) wait_for_line(logs_, ended_line);
  }

  std::expected<std::shared_ptr<ibkr::Client>, ibkr::Error> connect_to(std::uint16_t port) {
    return run_blocking(rt_, [this, port]() {
      return ibkr::Client::connect(rt_.executor(), "127.0.0.1", port, 7, options_);
    });
  }

  // Connects to a fresh peer that follows `plan` and returns the client (kept in client_ only
  // by tests that want it to outlive their scope); the peer's session is in session_. A failed
  // connect fails the test.
  std::shared_ptr<ibkr::Client> connect_ready(PeerPlan plan = {}) {
    peer_ = std::make_unique<ScriptPeer>(std::vector<PeerPlan>{plan});
    auto client = connect_to(peer_->port());
    if (!client) {
      ADD_FAILURE() << client.error().text;
      return nullptr;
    }
    session_ = peer_->session();
    return *client;
  }

  // The next `n` values `next()` gives (an awaitable of an optional value), fewer if it ends
  // first.
  template <class Next>
  auto collect(std::size_t n, Next next) {
    using T = typename std::invoke_result_t<Next&>::value_type::value_type;
    return run_blocking(rt_, [&]() -> asio::awaitable<std::vector<T>> {
      std::vector<T> out;
      while (out.size() < n) {
        auto value = co_await next();
        if (!value) break;
        out.push_back(std::move(*value));
      }
      co_return out;
    });
  }

  // The next `n` values of a receiver, fewer if it ends first.
  template <class T>
  std::vector<T> receive(rt::Receiver<T>& rx, std::size_t n) {
    return collect(n, [&rx] { return rx.receive(); });
  }

  LogCapture logs_;
  ibkr::ClientOptions options_;
  std::unique_ptr<ScriptPeer> peer_;
  PeerSession* session_ = nullptr;
  rt::Runtime rt_;
  std::shared_ptr<ibkr::Client> client_;
};

}  // namespace ostrel::testing
