#pragma once

#include <asio/awaitable.hpp>
#include <asio/steady_timer.hpp>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "record/format.hpp"
#include "simgw/feed_session.hpp"
#include "simgw/replay.hpp"

namespace ostrel::simgw {

// How long a replayed connection stays open after its segment's last frame, when another
// segment follows.
inline constexpr auto kSegmentEndGrace = std::chrono::milliseconds(300);

// One client's replay: the recorded answers to its requests, with its own request ids, paced by
// their recorded times over --speed. Depth and trades share one clock, started by the first
// request. Runs on the session's executor.
class ReplayFeed {
 public:
  ReplayFeed(FeedSession& session, std::shared_ptr<Replay> replay);
  ~ReplayFeed() { close(); }

  // Answers as recorded; a symbol the recording lacks is refused as a gateway refuses one it
  // does not know (error 200), one recorded without its details gets an empty answer.
  void contract_details(int req_id, const std::string& symbol);
  // A stream asked for again after its cancel (a viewer asking for a deeper book, or again after
  // 1101) starts over on the new request id, what was already played going out at once: the
  // client's new book is the recorded one at that point.
  void subscribe(record::StreamKind kind, int req_id, const std::string& symbol);
  void cancel(record::StreamKind kind, int req_id);
  void close();

 private:
  struct Stream {
    Stream(asio::any_io_executor ex, FrameCursor frames) : frames(std::move(frames)), timer(ex) {}
    int req_id = 0;
    record::StreamKind kind = record::StreamKind::Depth;
    FrameCursor frames;
    bool active = true;
    bool done = false;
    // Frames sent, and how many of the first go out at once (a stream asked for again).
    std::uint64_t sent = 0;
    std::uint64_t instant = 0;
    asio::steady_timer timer;
  };
  asio::awaitable<void> play(std::shared_ptr<Stream> stream);
  void stream_done();
  void refuse(int req_id, int code, std::string_view text);

  FeedSession& session_;
  std::shared_ptr<Replay> replay_;
  std::optional<std::size_t> segment_;
  std::string symbol_;
  std::optional<Clock::time_point> anchor_;
  std::int64_t t0_us_ = 0;
  std::map<record::StreamKind, std::shared_ptr<Stream>> streams_;
};

}  // namespace ostrel::simgw
