#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <variant>

#include "ibkr/wire/decoders.hpp"
#include "ibkr/wire/encoders.hpp"
#include "ibkr/wire/frame.hpp"

// A blocking loopback client made of the wire codec and plain sockets, with a deadline on every
// read so a test fails instead of hanging.
namespace ostrel::simgw::testing {

using namespace std::chrono_literals;

class TestClient {
 public:
  explicit TestClient(std::uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      ::close(fd_);
      throw std::runtime_error("connect to 127.0.0.1 failed");
    }
  }
  ~TestClient() { ::close(fd_); }
  TestClient(const TestClient&) = delete;
  TestClient& operator=(const TestClient&) = delete;

  void send(std::string_view bytes) {
    while (!bytes.empty()) {
      const auto n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
  }

  // The next frame's payload (copied); nullopt on timeout, end of stream or a framing error.
  std::optional<std::string> next_payload(std::chrono::milliseconds timeout = 5s) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      auto next = frames_.next();
      if (!next) {
        framing_error_ = true;
        return std::nullopt;
      }
      if (*next) return std::string(**next);
      if (!fill(deadline)) return std::nullopt;
    }
  }

  // Hello and server reply; returns the negotiated version, 0 when the server did not answer.
  int hello(int min_version = 100, int max_version = 193, std::chrono::milliseconds timeout = 5s) {
    send(ibkr::wire::encode_hello(min_version, max_version));
    const auto payload = next_payload(timeout);
    if (!payload) return 0;
    const auto ack = ibkr::wire::decode_server_hello(*payload);
    version_ = ack ? ack->server_version : 0;
    return version_;
  }

  void start_api(int client_id) { send(ibkr::wire::start_api(version_, client_id)); }

  // Hello, startApi and the messages up to nextValidId; false when it never came.
  bool connect_api(int client_id) {
    if (hello() == 0) return false;
    start_api(client_id);
    for (;;) {
      const auto m = next_message();
      if (!m) return false;
      if (std::holds_alternative<ibkr::wire::NextValidId>(*m)) return true;
    }
  }

  // The next decoded message; nullopt on timeout or end of stream. A frame that does not decode
  // is counted and skipped.
  std::optional<ibkr::wire::Message> next_message(std::chrono::milliseconds timeout = 5s) {
    for (;;) {
      auto payload = next_payload(timeout);
      if (!payload) return std::nullopt;
      last_payload_ = std::move(*payload);
      auto m = ibkr::wire::decode(last_payload_, version_);
      if (m) return *m;
      ++undecodable_;
    }
  }

  // True once the server has closed the connection (everything before is read and dropped).
  bool wait_closed(std::chrono::milliseconds timeout = 5s) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (fill(deadline)) {
      while (true) {
        auto next = frames_.next();
        if (!next || !*next) break;
      }
    }
    return eof_;
  }

  int version() const { return version_; }
  int undecodable() const { return undecodable_; }
  bool framing_error() const { return framing_error_; }

 private:
  // Reads what has arrived; false on timeout or end of stream.
  bool fill(std::chrono::steady_clock::time_point deadline) {
    if (eof_) return false;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    pollfd p{fd_, POLLIN, 0};
    if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
    auto space = frames_.prepare(256 * 1024);
    const auto n = ::recv(fd_, space.data(), space.size(), 0);
    if (n <= 0) {
      eof_ = true;
      return false;
    }
    frames_.commit(static_cast<std::size_t>(n));
    return true;
  }

  int fd_ = -1;
  int version_ = 0;
  int undecodable_ = 0;
  bool eof_ = false;
  bool framing_error_ = false;
  ibkr::wire::FrameReader frames_;
  std::string last_payload_;
};

}  // namespace ostrel::simgw::testing
