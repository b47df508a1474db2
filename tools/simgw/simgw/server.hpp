#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "simgw/options.hpp"

namespace ostrel::simgw {

// What the server has seen and sent, for tests to check against.
struct Stats {
  std::size_t live_connections = 0;
  std::uint64_t connections = 0;  // accepted since the start
  std::vector<int> client_ids;  // connected (API started), ascending
  std::uint64_t req_mkt_depth = 0;
  std::uint64_t cancel_mkt_depth = 0;
  std::uint64_t req_tick_by_tick = 0;
  std::uint64_t cancel_tick_by_tick = 0;
  std::uint64_t req_contract_details = 0;
  std::uint64_t depth_messages_sent = 0;
  std::uint64_t trade_prints_sent = 0;
  std::size_t live_depth_streams = 0;
  std::size_t live_trade_streams = 0;
  std::uint64_t notices_sent = 0;           // scheduled connection notices
  std::uint64_t subscriptions_lost = 0;     // dropped by notice 1101
  std::uint64_t junk_depth_rows_sent = 0;   // --non-finite rows, not in depth_messages_sent
  std::uint64_t junk_prints_sent = 0;       // --non-finite prints, not in trade_prints_sent
  std::uint64_t garbage_frames_sent = 0;    // malformed frames
  std::uint64_t contract_records_sent = 0;  // contract-details records
};

// The simulated gateway on 127.0.0.1, served by a thread of its own. Stops when destroyed.
class Server {
 public:
  // Both start at once (the default options listen on an ephemeral port); they throw
  // std::system_error when the port cannot be bound.
  Server();
  explicit Server(Options options);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Serves again after stop(); throws std::system_error when the port cannot be bound, and
  // std::logic_error when already running.
  void start(Options options);
  // Closes every connection and the listener, and joins the thread. Idempotent.
  void stop();

  // The bound port (the chosen one for port 0); 0 when not running.
  std::uint16_t port() const;

  Stats stats() const;
  // Polls the stats until `pred` holds or the timeout passes; returns whether it held.
  bool wait_for(const std::function<bool(const Stats&)>& pred,
                std::chrono::milliseconds timeout = std::chrono::seconds(5)) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace ostrel::simgw
