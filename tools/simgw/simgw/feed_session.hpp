#pragma once

#include <fmt/format.h>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/use_awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "ibkr/wire/versions.hpp"
#include "simgw/counters.hpp"
#include "simgw/options.hpp"
#include "simgw/random.hpp"

namespace ostrel::simgw {

using Clock = std::chrono::steady_clock;
inline constexpr auto use_nothrow = asio::experimental::as_tuple(asio::use_awaitable);

// Wake-ups of a paced stream are at least this far apart; faster rates go out in batches.
inline constexpr auto kMinTick = std::chrono::milliseconds(1);
// Bytes queued for the socket before a stream waits: big batches keep the burst cheap, the cap
// keeps a client that does not read from growing our memory.
inline constexpr std::size_t kBatchBytes = 256 * 1024;
inline constexpr std::size_t kHighWater = 1024 * 1024;

// What a feed needs of the connection it runs on: the bytes queued for the socket, the state of
// the gateway's own link and the counters. The session is the real one; a test can stand in for
// it without a socket. Feeds run on executor() and hold shared_from_this() while they do.
class FeedSession : public std::enable_shared_from_this<FeedSession> {
 public:
  FeedSession() = default;
  FeedSession(const FeedSession&) = delete;
  FeedSession& operator=(const FeedSession&) = delete;
  virtual ~FeedSession() = default;

  virtual const Options& options() const = 0;
  virtual int version() const = 0;         // negotiated in the handshake
  virtual std::uint16_t port() const = 0;  // the bound one, named by notice 1300
  virtual Counters& counters() = 0;
  virtual asio::any_io_executor executor() = 0;
  virtual void log_line(std::string_view line) = 0;

  // Frames queued for the socket: a feed appends whole frames, then wakes the writer. The same
  // string for the session's whole life, so a feed may keep a reference to it.
  virtual std::string& out() = 0;
  virtual void wake_writer() = 0;
  // Returns once fewer than `limit` bytes are queued, or the session has closed.
  virtual asio::awaitable<void> wait_room(std::size_t limit) = 0;
  // False once the stream is closing or has been made unreadable: nothing more goes out.
  virtual bool sending() const = 0;
  virtual void close_when_flushed() = 0;
  // After a frame no reader can get past.
  virtual void make_unreadable() = 0;

  // Between notices 1100 and 1101/1102, while market data waits.
  virtual bool link_down() const = 0;
  // Sends a connection notice and does to the link and the subscriptions what it says.
  virtual void link_notice(int code) = 0;

  void send(std::string_view frame) {
    if (!sending()) return;
    out() += frame;
    wake_writer();
  }

  template <typename... Args>
  void log(fmt::format_string<Args...> format, Args&&... args) {
    if (options().verbose) log_line(fmt::format(format, std::forward<Args>(args)...));
  }

  bool fractional_sizes() const {
    return version() >= ibkr::wire::min_server_ver::kFractionalSizeSupport;
  }

  // Each subscription's market of its own, repeatable from --seed.
  std::uint64_t seed_for(std::string_view symbol, int req_id) const {
    return mix_seed(options().seed + static_cast<std::uint64_t>(req_id) * 0x9e3779b97f4a7c15ULL,
                    symbol);
  }

  // A venue's name padded to --long-names bytes; distinct venues stay distinct.
  std::string long_name(std::string_view venue) const {
    std::string name(venue);
    if (name.size() < options().long_names) name.resize(options().long_names, 'X');
    return name;
  }
};

}  // namespace ostrel::simgw
