#include "simgw/replay_feed.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <limits>

#include "ibkr/wire/frame.hpp"

namespace ostrel::simgw {

namespace {

void append_frame(std::string& out, const ReplayFrame& f, std::string_view id_text) {
  const std::size_t at = out.size();
  out.resize(at + ibkr::wire::kFrameHeaderSize);
  if (f.id_field == 0) {
    out += f.payload;
  } else {
    append_with_request_id(out, f.payload, f.id_field, id_text);
  }
  ibkr::wire::put_frame_length(
      out.data() + at, static_cast<std::uint32_t>(out.size() - at - ibkr::wire::kFrameHeaderSize));
}

}  // namespace

ReplayFeed::ReplayFeed(FeedSession& session, std::shared_ptr<Replay> replay)
    : session_(session), replay_(std::move(replay)) {}

bool ReplayFeed::contract_details(int req_id, const std::string& symbol) {
  const auto segment = replay_->segment_for(symbol);
  if (!segment) return false;
  const auto frames = replay_->frames(*segment, symbol, record::StreamKind::Details);
  if (frames.empty()) return false;
  const std::string id_text = std::to_string(req_id);
  for (const auto& f : frames) append_frame(session_.out(), f, id_text);
  session_.wake_writer();
  return true;
}

void ReplayFeed::subscribe(record::StreamKind kind, int req_id, const std::string& symbol) {
  if (!segment_) {
    segment_ = replay_->segment_for(symbol);
    if (!segment_) {
      session_.log("replay: nothing recorded for {}", symbol);
      return;
    }
    symbol_ = symbol;
    // One clock for both streams: from the first frame either of them paces.
    t0_us_ = std::numeric_limits<std::int64_t>::max();
    for (auto k : {record::StreamKind::Depth, record::StreamKind::Trades}) {
      const auto frames = replay_->frames(*segment_, symbol, k);
      const auto first = replay_->first_paced(frames);
      if (first < frames.size()) t0_us_ = std::min(t0_us_, frames[first].utc_us);
    }
    anchor_ = Clock::now();
  }
  if (symbol != symbol_ || streams_.contains(kind)) return;
  auto stream = std::make_shared<Stream>(session_.executor());
  stream->req_id = req_id;
  stream->frames = replay_->frames(*segment_, symbol, kind);
  stream->paced_from = replay_->first_paced(stream->frames);
  streams_[kind] = stream;
  session_.log("replay: {} of {} from segment {}, {} frames", kind == record::StreamKind::Depth ? "depth" : "trades",
               symbol, *segment_, stream->frames.size());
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
  const bool depth = stream.get() == streams_[record::StreamKind::Depth].get();
  auto& counters = session_.counters();
  const std::string id_text = std::to_string(stream->req_id);
  for (std::size_t i = 0; i < stream->frames.size(); ++i) {
    if (!stream->active || !session_.sending()) co_return;
    const auto& f = stream->frames[i];
    if (speed > 0 && i >= stream->paced_from) {
      const auto offset = std::chrono::microseconds(
          static_cast<std::int64_t>(static_cast<double>(f.utc_us - t0_us_) / speed));
      const auto due = *anchor_ + offset;
      if (due > Clock::now()) {
        session_.wake_writer();
        stream->timer.expires_at(due);
        co_await stream->timer.async_wait(use_nothrow);
        if (!stream->active || !session_.sending()) co_return;
      }
    }
    append_frame(session_.out(), f, id_text);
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
  const auto& seg = replay_->recording().segments.at(*segment_);
  for (const auto& s : seg.subscriptions) {
    if (s.info.symbol != symbol_ || s.info.kind == record::StreamKind::Details) continue;
    const auto it = streams_.find(s.info.kind);
    if (it == streams_.end() || !it->second->done) return;
  }
  session_.log("replay: segment {} of {} sent", *segment_, symbol_);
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
