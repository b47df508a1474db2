#pragma once

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/steady_timer.hpp>
#include <cstdint>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "ibkr/wire/frame.hpp"
#include "simgw/client_requests.hpp"
#include "simgw/counters.hpp"
#include "simgw/depth_feed.hpp"
#include "simgw/feed_session.hpp"
#include "simgw/link_faults.hpp"
#include "simgw/options.hpp"
#include "simgw/replay_feed.hpp"
#include "simgw/trade_feed.hpp"

namespace ostrel::simgw {

// What the sessions of one server share: its options, the bound port, the counters and the
// client ids in use.
struct Shared {
  Options options;
  std::uint16_t port = 0;
  Counters counters;
  mutable std::mutex ids_mutex;
  std::multiset<int> client_ids;

  // False for an id in use or named by --taken.
  bool claim_id(int id);
  void release_id(int id);
};

// One client's connection: the hello, the requests and their answers, and the writer that
// drains what the feeds queue. Runs on the server's one thread.
class Session final : public FeedSession {
 public:
  Session(asio::ip::tcp::socket socket, Shared& shared, std::uint64_t serial);
  ~Session() override;

  asio::awaitable<void> run();
  // Closes the socket and ends every stream. Idempotent.
  void close();

  const Options& options() const override { return opts_; }
  int version() const override { return version_; }
  std::uint16_t port() const override { return shared_.port; }
  Counters& counters() override { return shared_.counters; }
  asio::any_io_executor executor() override { return socket_.get_executor(); }
  void log_line(std::string_view line) override;
  std::string& out() override { return out_; }
  void wake_writer() override { writer_wake_.cancel(); }
  asio::awaitable<void> wait_room(std::size_t limit) override;
  bool sending() const override { return !closed_ && !close_when_flushed_ && !broken_; }
  void close_when_flushed() override;
  void make_unreadable() override { broken_ = true; }
  bool link_down() const override { return link_.down(); }
  void link_notice(int code) override;

 private:
  asio::awaitable<void> writer();
  asio::awaitable<std::optional<std::string>> read_frame();
  asio::awaitable<bool> handshake();
  asio::awaitable<void> reader();
  void handle(std::string_view payload);
  void handle_replay(ClientRequest& request);
  void start_api(const StartApi& r);
  void contract_details(const ContractDetailsRequest& r);
  asio::awaitable<void> contract_flood(int req_id, std::vector<ContractRecord> records);
  void drop_subscriptions();

  asio::ip::tcp::socket socket_;
  Shared& shared_;
  const Options& opts_;
  std::uint64_t serial_;
  ibkr::wire::FrameReader frames_;  // the hello, then every request
  asio::steady_timer writer_wake_;
  asio::steady_timer drained_;
  std::string out_;
  std::string inflight_;
  bool closed_ = false;
  bool close_when_flushed_ = false;
  bool broken_ = false;
  bool refused_ = false;
  bool stalled_ = false;
  int version_ = 0;
  std::optional<int> client_id_;
  // Last: they take the executor, the buffer and the counters from the members above.
  LinkFaults link_;
  DepthFeed depth_;
  TradeFeed trades_;
  std::unique_ptr<ReplayFeed> replay_;
};

}  // namespace ostrel::simgw
