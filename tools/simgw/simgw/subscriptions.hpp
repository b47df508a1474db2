#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/steady_timer.hpp>
#include <atomic>
#include <cstddef>
#include <map>
#include <memory>
#include <string_view>

#include "simgw/feed_session.hpp"
#include "simgw/server_messages.hpp"

namespace ostrel::simgw {

// The gateway's text for a market-data refusal code.
inline std::string_view refusal_text(int code) {
  switch (code) {
    case 309:
      return "Max number (3) of market depth requests has been reached";
    case 354:
      return "Requested market data is not subscribed.";
    case 10092:
      return "Deep market data is not supported for this combination of security type/exchange";
    case 10189:
      return "Failed to request tick-by-tick data";
    default:
      return "Market data request failed";
  }
}

// What every stream of a feed has: its pacing timer, a late refusal's timer, and whether it
// still runs.
struct StreamState {
  explicit StreamState(const asio::any_io_executor& ex) : timer(ex), refusal(ex) {}

  void stop() {
    active = false;
    timer.cancel();
    refusal.cancel();
  }

  asio::steady_timer timer;
  asio::steady_timer refusal;
  bool active = true;
};

// A feed's streams by request id, and what every one of them goes through: a cancel, a late
// refusal, a hold while the gateway's link is down, the end of the session. `Stream` derives
// from StreamState and has `request.req_id`.
template <typename Stream>
class Subscriptions {
 public:
  using Map = std::map<int, std::shared_ptr<Stream>>;

  // `live` counts the streams of every session of the server.
  Subscriptions(FeedSession& session, std::atomic<std::size_t>& live)
      : session_(session), live_(live) {}

  bool contains(int req_id) const { return streams_.contains(req_id); }
  std::size_t size() const { return streams_.size(); }
  bool empty() const { return streams_.empty(); }
  typename Map::const_iterator begin() const { return streams_.begin(); }
  typename Map::const_iterator end() const { return streams_.end(); }

  void add(std::shared_ptr<Stream> stream) {
    const int id = stream->request.req_id;
    streams_[id] = std::move(stream);
    ++live_;
  }

  void cancel(int req_id) {
    if (const auto it = streams_.find(req_id); it != streams_.end()) {
      it->second->stop();
      streams_.erase(it);
      --live_;
    }
  }

  // Stops and forgets every stream; returns how many there were.
  std::size_t clear() {
    for (auto& [id, stream] : streams_) stream->stop();
    const std::size_t n = streams_.size();
    live_ -= n;
    streams_.clear();
    return n;
  }

  // Wakes every stream from its pacing wait (the link is back).
  void wake() {
    for (auto& [id, stream] : streams_) stream->timer.cancel();
  }

  // A stream that runs `seconds`, then is refused as the gateway does it: the error, and nothing
  // more for the request.
  asio::awaitable<void> refuse_later(std::shared_ptr<Stream> stream, int code, double seconds) {
    auto keep = session_.shared_from_this();
    stream->refusal.expires_after(
        std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds)));
    co_await stream->refusal.async_wait(use_nothrow);
    if (!stream->active || !session_.sending()) co_return;
    const int id = stream->request.req_id;
    stream->stop();
    streams_.erase(id);
    --live_;
    session_.log("refusing request {} with {}", id, code);
    session_.send(error_message(session_.version(), id, code, refusal_text(code)));
  }

  // Market data waits while the gateway's own link is down, until 1101 or 1102 (or the end).
  asio::awaitable<void> hold_while_down(Stream& s) {
    while (session_.link_down() && s.active && session_.sending()) {
      s.timer.expires_at(Clock::time_point::max());
      co_await s.timer.async_wait(use_nothrow);
    }
  }

 private:
  FeedSession& session_;
  std::atomic<std::size_t>& live_;
  Map streams_;
};

}  // namespace ostrel::simgw
