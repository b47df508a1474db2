#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace ostrel::simgw {

// What the server's sessions have seen and sent, written on the server's thread and read by
// Server::stats() from any other.
struct Counters {
  std::atomic<std::size_t> live_connections{0};
  std::atomic<std::uint64_t> connections{0};
  std::atomic<std::uint64_t> req_mkt_depth{0};
  std::atomic<std::uint64_t> cancel_mkt_depth{0};
  std::atomic<std::uint64_t> req_tick_by_tick{0};
  std::atomic<std::uint64_t> cancel_tick_by_tick{0};
  std::atomic<std::uint64_t> req_contract_details{0};
  std::atomic<std::uint64_t> depth_messages_sent{0};
  std::atomic<std::uint64_t> trade_prints_sent{0};
  std::atomic<std::size_t> live_depth_streams{0};
  std::atomic<std::size_t> live_trade_streams{0};
  std::atomic<std::uint64_t> notices_sent{0};
  std::atomic<std::uint64_t> subscriptions_lost{0};
  std::atomic<std::uint64_t> junk_depth_rows_sent{0};
  std::atomic<std::uint64_t> junk_prints_sent{0};
  std::atomic<std::uint64_t> garbage_frames_sent{0};
  std::atomic<std::uint64_t> contract_records_sent{0};
};

}  // namespace ostrel::simgw
