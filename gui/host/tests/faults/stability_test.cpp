// Many connects and disconnects in a row: the process gives back its file descriptors, threads
// and memory, and the gateway sees every subscription cancelled or its connection closed.

#include <dirent.h>
#include <fmt/format.h>

#include <cstddef>
#include <fstream>
#include <string>

#include "feed_fixture.hpp"

namespace ostrel::gui::testing {
namespace {

using namespace std::chrono_literals;

std::size_t entries(const char* dir) {
  std::size_t n = 0;
  if (DIR* d = ::opendir(dir)) {
    while (const dirent* e = ::readdir(d)) {
      if (e->d_name[0] != '.') ++n;
    }
    ::closedir(d);
  }
  return n;
}

std::size_t rss_kib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("VmRSS:")) return std::stoul(line.substr(6));
  }
  return 0;
}

struct Usage {
  std::size_t fds;
  std::size_t threads;
  std::size_t rss_kib;
};

Usage usage() { return {entries("/proc/self/fd"), entries("/proc/self/task"), rss_kib()}; }

class Stability : public FeedFixture {
 protected:
  // The gateway holds no connection and no subscription of ours: each stopped feed's
  // subscriptions were cancelled or its connection closed.
  bool settled() {
    return gateway_->wait_for(
        [](const simgw::Stats& s) {
          return s.live_connections == 0 && s.live_depth_streams == 0 && s.live_trade_streams == 0;
        },
        10s);
  }

  void cycle(int i) {
    const std::string symbol = i % 2 == 0 ? "AAPL" : "MSFT";
    const auto answer = connect(symbol);
    ASSERT_TRUE(answer.ok) << "cycle " << i << ": " << answer.text;
    ASSERT_TRUE(wait_for_book([](const auto& b) { return b.update_count > 0; }));
    ASSERT_TRUE(disconnect().ok);
    shell_.clear();
    logs_.clear();
  }
};

TEST_F(Stability, FiveHundredConnectsGiveEverythingBack) {
  constexpr int kCycles = 500;
  simgw::Options options;
  options.rate = 200;
  options.trade_rate = 50;
  start_gateway(options);
  start_host(args_for_gateway());

  // The first cycle of each symbol sets the baseline.
  cycle(0);
  cycle(1);
  ASSERT_TRUE(settled());
  const Usage first = usage();
  for (int i = 2; i < kCycles; ++i) {
    cycle(i);
    if (HasFatalFailure()) return;
  }
  ASSERT_TRUE(settled());
  const Usage last = usage();
  RecordProperty("fds", fmt::format("{} -> {}", first.fds, last.fds));
  RecordProperty("threads", fmt::format("{} -> {}", first.threads, last.threads));
  RecordProperty("rss_kib", fmt::format("{} -> {}", first.rss_kib, last.rss_kib));

  EXPECT_LE(last.fds, first.fds + first.fds / 10) << "first " << first.fds;
  EXPECT_LE(last.threads, first.threads + first.threads / 10) << "first " << first.threads;
// Under a sanitizer the allocator holds freed memory on purpose (quarantine, shadow).
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
  EXPECT_LE(last.rss_kib, first.rss_kib + first.rss_kib / 10) << "first " << first.rss_kib;
#endif

  const auto stats = gateway_->stats();
  EXPECT_EQ(stats.req_mkt_depth, static_cast<std::uint64_t>(kCycles));
  EXPECT_EQ(stats.req_tick_by_tick, static_cast<std::uint64_t>(kCycles));
  EXPECT_TRUE(stats.client_ids.empty());
}

}  // namespace
}  // namespace ostrel::gui::testing
