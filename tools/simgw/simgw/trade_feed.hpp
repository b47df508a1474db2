#pragma once

#include <asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <utility>

#include "simgw/client_requests.hpp"
#include "simgw/depth_feed.hpp"
#include "simgw/feed_session.hpp"
#include "simgw/junk.hpp"
#include "simgw/subscriptions.hpp"
#include "simgw/trade_model.hpp"

namespace ostrel::simgw {

struct TradeStream : StreamState {
  TradeStream(const asio::any_io_executor& ex, TickByTickRequest req, int tick_type,
              TradeModel model, std::uint64_t seed)
      : StreamState(ex),
        request(std::move(req)),
        tick_type(tick_type),
        model(std::move(model)),
        pacing_seed(seed),
        junk(~seed) {}

  TickByTickRequest request;
  int tick_type;
  TradeModel model;
  std::uint64_t pacing_seed;
  Junk junk;
  std::uint64_t walked = 0;  // prints sent with --print-walk
};

// A session's tick-by-tick subscriptions: Last and AllLast prints at --trade-rate, near the
// session's own book of the symbol when it has one.
class TradeFeed {
 public:
  TradeFeed(FeedSession& session, const DepthFeed& depth);

  // reqTickByTickData; bid/ask and midpoint streams are not served.
  void subscribe(TickByTickRequest r);
  void cancel(const CancelTickByTick& r);
  // The link is back with its data: streams resume at once.
  void resume() { streams_.wake(); }
  // Stops every stream; returns how many there were.
  std::size_t drop_all() { return streams_.clear(); }

 private:
  asio::awaitable<void> run(std::shared_ptr<TradeStream> stream);

  FeedSession& session_;
  const DepthFeed& depth_;
  Subscriptions<TradeStream> streams_;
};

}  // namespace ostrel::simgw
