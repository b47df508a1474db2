/*
 * Puts the gateway's scheduled notices and its malformed frames onto one session's stream. Each of
 * the two runs as a detached coroutine on the session's executor with a timer of its own, holds
 * the session alive while it waits and leaves once sending() turns false. announce() sends a
 * notice, sets the link flag and returns what the session still has to do.
 */
#include "simgw/link_faults.hpp"

#include <algorithm>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <utility>

#include "simgw/junk.hpp"
#include "simgw/notices.hpp"
#include "simgw/pacer.hpp"
#include "simgw/server_messages.hpp"

namespace ostrel::simgw {

LinkFaults::LinkFaults(FeedSession& session, std::function<int()> depth_req_id)
    : session_(session),
      depth_req_id_(std::move(depth_req_id)),
      notice_timer_(session.executor()),
      garbage_timer_(session.executor()) {}

void LinkFaults::start() {
  const Options& opts = session_.options();
  if (!opts.notices.empty()) asio::co_spawn(session_.executor(), schedule(), asio::detached);
  if (opts.garbage_rate > 0) asio::co_spawn(session_.executor(), garbage(), asio::detached);
}

// Cancelling only wakes a coroutine from its timer. It leaves by seeing sending() false, so that
// must hold by the time it resumes.
void LinkFaults::stop() {
  notice_timer_.cancel();
  garbage_timer_.cancel();
}

LinkFaults::Effect LinkFaults::announce(int code) {
  const auto text = notice_text(code, session_.port()).value_or("");
  session_.send(error_message(session_.version(), -1, code, text));
  ++session_.counters().notices_sent;
  session_.log("notice {}", code);
  switch (code) {
    case notice_code::kConnectivityLost:
      down_ = true;
      return Effect::None;
    case notice_code::kRestoredDataLost:
      // The gateway forgets every subscription; the client has to ask again.
      down_ = false;
      return Effect::DropSubscriptions;
    case notice_code::kRestoredDataMaintained:
      down_ = false;
      return Effect::Resume;
    case notice_code::kSocketPortReset:
      return Effect::Close;
    default:
      return Effect::None;
  }
}

// The scheduled notices, timed from the start of the API.
asio::awaitable<void> LinkFaults::schedule() {
  auto keep = session_.shared_from_this();
  const auto start = Clock::now();
  for (const auto& notice : session_.options().notices) {
    // Deadlines count from the one start, so delays don't add up: notices at 2 and 5 seconds go
    // out 3 seconds apart, and one whose time has passed goes out at once.
    notice_timer_.expires_at(start + std::chrono::duration_cast<Clock::duration>(
                                         std::chrono::duration<double>(notice.seconds)));
    co_await notice_timer_.async_wait(use_nothrow);
    if (!session_.sending()) co_return;
    session_.link_notice(notice.code);
  }
}

asio::awaitable<void> LinkFaults::garbage() {
  auto keep = session_.shared_from_this();
  std::string& out = session_.out();
  Pacer pacer(session_.options().garbage_rate, Clock::now());
  std::uint64_t kind = 0;
  while (session_.sending()) {
    const auto now = Clock::now();
    std::uint64_t sent = 0;
    while (out.size() < kHighWater && pacer.take(now)) {
      out += malformed_frame(session_.version(), kind++, depth_req_id_());
      ++sent;
    }
    if (sent != 0) {
      session_.counters().garbage_frames_sent += sent;
      session_.wake_writer();
    }
    // A full buffer waits for the socket, not the clock. wait_room() also returns when the session
    // closes, which the loop condition then catches.
    if (out.size() >= kHighWater) {
      co_await session_.wait_room(kHighWater);
      continue;
    }
    // At 5000 frames a second one falls due every 0.2 ms; the 1 ms floor makes each wake-up send
    // about five.
    garbage_timer_.expires_at(std::max(pacer.next_at(), now + kMinTick));
    co_await garbage_timer_.async_wait(use_nothrow);
  }
}

// Only builds bytes, touching no session state; zero pairs give an empty string.
std::string notice_storm(int server_version, std::uint16_t port, std::uint64_t pairs) {
  std::string storm;
  for (std::uint64_t n = 0; n < pairs; ++n) {
    storm += error_message(server_version, -1, notice_code::kConnectivityLost,
                           notice_text(notice_code::kConnectivityLost, port).value_or(""));
    storm += error_message(server_version, -1, notice_code::kRestoredDataMaintained,
                           notice_text(notice_code::kRestoredDataMaintained, port).value_or(""));
  }
  return storm;
}

}  // namespace ostrel::simgw
