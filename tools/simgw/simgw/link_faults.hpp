#pragma once

#include <asio/awaitable.hpp>
#include <asio/steady_timer.hpp>
#include <cstdint>
#include <functional>
#include <string>

#include "simgw/feed_session.hpp"

namespace ostrel::simgw {

// The faults of the gateway's own link on one session: the scheduled connection notices and the
// state they leave the link in, and the malformed frames of --garbage-rate.
class LinkFaults {
 public:
  // `depth_req_id` names the depth request a malformed depth row is for (0 without one).
  LinkFaults(FeedSession& session, std::function<int()> depth_req_id);

  // At the start of the API: the notice schedule and the garbage stream, when switched on.
  void start();
  // Ends both.
  void stop();

  bool down() const { return down_; }

  // What a notice means for the session's subscriptions.
  enum class Effect : std::uint8_t { None, DropSubscriptions, Resume, Close };
  // Sends notice `code` and moves the link's state; the session does the effect.
  Effect announce(int code);

 private:
  asio::awaitable<void> schedule();
  asio::awaitable<void> garbage();

  FeedSession& session_;
  std::function<int()> depth_req_id_;
  asio::steady_timer notice_timer_;
  asio::steady_timer garbage_timer_;
  bool down_ = false;  // between notices 1100 and 1101/1102
};

// The frames of --notice-storm: the link lost and back `pairs` times (1100, then 1102), so the
// link's state is unchanged at the end.
std::string notice_storm(int server_version, std::uint16_t port, std::uint64_t pairs);

}  // namespace ostrel::simgw
