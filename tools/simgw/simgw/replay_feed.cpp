#include "simgw/replay_feed.hpp"

#include "ibkr/wire/message_ids.hpp"

#include <algorithm>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <limits>

#include "simgw/server_messages.hpp"

namespace ostrel::simgw {

namespace {

const char* kind_name(record::StreamKind kind) {
  switch (kind) {
    case record::StreamKind::Depth:
      return "depth";
    case record::StreamKind::Trades:
      return "trades";
    case record::StreamKind::Details:
      return "details";
  }
  return "?";
}

// The furthest a frame can be from the start of its playback: a segment's longest span at the
// slowest speed. The reader bounds the recorded times; this keeps the sums below from running
// over whatever they are.
constexpr double kMaxWaitUs = 100.0 * record::kMaxSegmentUs;

}  // namespace

ReplayFeed::ReplayFeed(FeedSession& session, std::shared_ptr<Replay> replay)
    : session_(session), replay_(std::move(replay)) {}

void ReplayFeed::refuse(int req_id, int code, std::string_view text) {
  session_.send(error_message(session_.version(), req_id, code, text));
}

void ReplayFeed::contract_details(int req_id, const std::string& symbol) {
  const auto segment = replay_->segment_for(symbol);
  if (!segment) {
    session_.log("replay: {} is not in the recording: contract details refused", symbol);
    refuse(req_id, 200, kNoSecurityDefinition);
    return;
  }
  if (!replay_->stream(*segment, symbol, record::StreamKind::Details)) {
    session_.send(contract_data_end(req_id));
    return;
  }
  auto frames = replay_->frames(*segment, symbol, record::StreamKind::Details);
  const std::string id_text = std::to_string(req_id);
  while (frames) {
    auto f = frames->next();
    if (!f) {
      session_.log_line(fmt::format("replay: {}", f.error()));
      break;
    }
    if (!*f) break;
    append_replayed_frame(session_.out(), **f, id_text);
  }
  if (!frames) session_.log_line(fmt::format("replay: {}", frames.error()));
  session_.wake_writer();
}

void ReplayFeed::subscribe(record::StreamKind kind, int req_id, const std::string& symbol) {
  if (!segment_) {
    segment_ = replay_->segment_for(symbol);
    if (!segment_) {
      session_.log("replay: {} is not in the recording: {} refused", symbol, kind_name(kind));
      refuse(req_id, 200, kNoSecurityDefinition);
      return;
    }
    symbol_ = symbol;
    // One clock for both streams: from the first frame either of them paces.
    t0_us_ = std::numeric_limits<std::int64_t>::max();
    for (auto k : {record::StreamKind::Depth, record::StreamKind::Trades}) {
      const auto* times = replay_->stream(*segment_, symbol, k);
      if (times && times->first_paced_us) t0_us_ = std::min(t0_us_, *times->first_paced_us);
    }
    anchor_ = Clock::now();
  }
  if (symbol != symbol_) {
    // The connection plays one recorded connection, and that one asked for another symbol.
    session_.log("replay: {} asked on the connection that replays {}: refused", symbol, symbol_);
    refuse(req_id, 322, "Error processing request: this replayed connection serves " + symbol_);
    return;
  }
  std::uint64_t instant = 0;
  if (const auto it = streams_.find(kind); it != streams_.end()) {
    if (it->second->active) return;
    instant = it->second->sent;
    streams_.erase(it);
  }
  auto frames = replay_->frames(*segment_, symbol, kind);
  if (!frames) {
    session_.log_line(fmt::format("replay: {}", frames.error()));
    return;
  }
  auto stream = std::make_shared<Stream>(session_.executor(), std::move(*frames));
  stream->req_id = req_id;
  stream->kind = kind;
  stream->instant = instant;
  streams_[kind] = stream;
  const auto* times = replay_->stream(*segment_, symbol, kind);
  session_.log("replay: {} of {} from segment {}, {} frames", kind_name(kind), symbol,
               *segment_ + 1, times ? times->frames : 0);
  asio::co_spawn(session_.executor(), play(stream), asio::detached);
}

void ReplayFeed::cancel(record::StreamKind kind, int req_id) {
  const auto it = streams_.find(kind);
  if (it == streams_.end() || it->second->req_id != req_id) return;
  it->second->active = false;
  it->second->timer.cancel();
}

void ReplayFeed::close() {
  for (auto& [kind, stream] : streams_) {
    stream->active = false;
    stream->timer.cancel();
  }
}

asio::awaitable<void> ReplayFeed::play(std::shared_ptr<Stream> stream) {
  auto keep = session_.shared_from_this();
  const double speed = replay_->speed();
  const bool depth = stream->kind == record::StreamKind::Depth;
  const int version = replay_->segments().at(*segment_).info.server_version;
  // The recorded depth request the last row answered: where the recording moves on to another
  // (the viewer asked anew, and started a new book), the client is told its book was reset.
  std::optional<int> recorded_request;
  auto& counters = session_.counters();
  const std::string id_text = std::to_string(stream->req_id);
  for (;;) {
    if (!stream->active || !session_.sending()) co_return;
    auto next = stream->frames.next();
    if (!next) {
      // Checked whole at load: the file changed since.
      session_.log_line(fmt::format("replay: {}", next.error()));
      break;
    }
    if (!*next) break;
    const ReplayFrame& f = **next;
    if (speed > 0 && f.paced && stream->sent >= stream->instant) {
      const double wait_us =
          std::clamp(static_cast<double>(f.utc_us - t0_us_) / speed, 0.0, kMaxWaitUs);
      const auto due = *anchor_ + std::chrono::microseconds(static_cast<std::int64_t>(wait_us));
      if (due > Clock::now()) {
        session_.wake_writer();
        stream->timer.expires_at(due);
        co_await stream->timer.async_wait(use_nothrow);
        if (!stream->active || !session_.sending()) co_return;
      }
    }
    bool skip = false;
    if (depth && f.id_field != 0) {
      if (const auto field = request_id_field(f.payload, version)) {
        const bool row = field->msg_id != ibkr::wire::msg_id::kErrorMessage;
        const bool other = recorded_request && *recorded_request != field->id;
        if (row && other) {
          session_.out() += error_message(session_.version(), stream->req_id,
                                          ibkr::wire::kDepthResetCode,
                                          "Market depth data has been RESET. Please empty deep "
                                          "book contents before applying any new entries.");
        }
        if (row) recorded_request = field->id;
        // The notices and refusals of a request whose rows never came (a larger book the
        // gateway refused) were not this client's.
        skip = !row && other;
      }
    }
    if (skip) continue;
    append_replayed_frame(session_.out(), f, id_text);
    ++stream->sent;
    if (depth) {
      ++counters.depth_messages_sent;
    } else {
      ++counters.trade_prints_sent;
    }
    if (session_.out().size() >= kBatchBytes) {
      session_.wake_writer();
      co_await session_.wait_room(kBatchBytes);
    }
  }
  session_.wake_writer();
  stream->done = true;
  stream_done();
}

void ReplayFeed::stream_done() {
  // Done when every stream the segment recorded for the symbol has been asked for and sent.
  const auto& seg = replay_->segments().at(*segment_);
  for (const auto& s : seg.subscriptions) {
    if (s.info.symbol != symbol_ || s.info.kind == record::StreamKind::Details) continue;
    const auto it = streams_.find(s.info.kind);
    if (it == streams_.end() || !it->second->done) return;
  }
  session_.log("replay: segment {} of {} sent", *segment_ + 1, symbol_);
  // The recorded connection ended here and the client came back: so does this one, after a
  // moment in which the client shows the book it has.
  if (!replay_->advance(symbol_, *segment_)) return;
  asio::co_spawn(
      session_.executor(),
      [keep = session_.shared_from_this(), &session = session_]() -> asio::awaitable<void> {
        asio::steady_timer grace(session.executor(), kSegmentEndGrace);
        co_await grace.async_wait(use_nothrow);
        session.close_when_flushed();
      },
      asio::detached);
}

}  // namespace ostrel::simgw
