// The replay's load (one pass over the file, keeping an index) and its reading of one stream.
#include <fmt/format.h>

#include <algorithm>

#include "ibkr/wire/versions.hpp"
#include "simgw/replay.hpp"

namespace ostrel::simgw {

namespace {

// Microseconds in a day: dividing a UTC time by it and multiplying back gives that day's midnight.
constexpr std::int64_t kDayUs = 86'400'000'000;
// The index grows with segments and requests, not with frames; a file that would make it larger
// than this is not a recording of anything real.
constexpr std::size_t kMaxIndexBytes = std::size_t{64} << 20;

// Why a segment recorded at `version` cannot be served, if it cannot.
std::optional<std::string> unservable(int version) {
  namespace wire = ibkr::wire;
  if (version < wire::kClientMinVersion) {
    return fmt::format("server version {}, which no client speaks (a handshake starts at {})",
                       version, wire::kClientMinVersion);
  }
  if (version >= wire::min_server_ver::kProtobuf) {
    return fmt::format(
        "server version {}, whose frames are binary (from {} on): a replay "
        "serves the text protocol only",
        version, wire::min_server_ver::kProtobuf);
  }
  return std::nullopt;
}

}  // namespace

// A null `times` means the segment has no frame of this stream. last_event_ then stays empty and
// next() ends at once, without reading a record.
FrameCursor::FrameCursor(record::RecordReader reader, StreamFilter filter,
                         const ReplaySegment& segment, const StreamTimes* times)
    : reader_(std::move(reader)),
      filter_(std::move(filter)),
      utc_start_us_(segment.info.utc_start_us) {
  if (times) {
    paced_from_us_ = times->paced_from_us;
    last_event_ = times->last_event;
  }
}

// Reads on to the stream's next frame; an empty optional is the normal end and an error means the
// record could not be read. event_ must count exactly as load() counts, one per frame or gap and
// none for a subscription, because last_event_ and the filter's positions are in those numbers.
std::expected<std::optional<ReplayFrame>, std::string> FrameCursor::next() {
  for (;;) {
    // The rest of the segment holds nothing of this stream: it is not read.
    if (!last_event_ || event_ > *last_event_) return std::nullopt;
    auto next = reader_.next();
    if (!next) return std::unexpected(std::move(next.error()));
    if (!*next) return std::nullopt;
    const auto& r = **next;
    switch (r.type) {
      case record::RecordType::Segment:
        // The cursor starts at its own segment's record, so the first one seen is its own and a
        // second means that the next connection has begun.
        if (in_segment_) return std::nullopt;
        in_segment_ = true;
        break;
      case record::RecordType::Subscription:
        // Requests of other streams are passed on too, as in load(), so that the filter sees the
        // same history in both passes. event_ is the number the next frame or gap will get.
        filter_.subscribed(record::Subscription{r.time_us, r.subscription, event_});
        break;
      case record::RecordType::Gap:
        ++event_;
        break;
      case record::RecordType::Frame: {
        // The number is used up even when the filter turns the frame down.
        const auto field = filter_.accept(event_++, r.payload);
        if (!field) break;
        const std::int64_t utc = utc_start_us_ + r.time_us;
        // The last field tells whether the frame is at or after the pacing start. With
        // paced_from_us_ at 1,200,000, a start of 1,000,000 plus a record time of 250,000 gives
        // 1,250,000, which is paced.
        return ReplayFrame{utc, r.payload, *field, utc >= paced_from_us_};
      }
    }
  }
}

Replay::Replay(std::shared_ptr<const record::ByteSource> source, double speed,
               std::optional<std::int64_t> from_s_of_day, bool loop)
    : source_(std::move(source)), speed_(speed), from_s_of_day_(from_s_of_day), loop_(loop) {}

// Hands out a replay only after load() has succeeded, so a caller's replay has at least one
// segment.
std::expected<std::shared_ptr<Replay>, std::string> Replay::open(
    std::shared_ptr<const record::ByteSource> source, double speed,
    std::optional<std::int64_t> from_s_of_day, bool loop) {
  std::shared_ptr<Replay> replay(new Replay(std::move(source), speed, from_s_of_day, loop));
  auto loaded = replay->load();
  if (!loaded) return std::unexpected(std::move(loaded.error()));
  return replay;
}

std::expected<std::shared_ptr<Replay>, std::string> Replay::open_file(
    const std::string& path, double speed, std::optional<std::int64_t> from_s_of_day, bool loop) {
  auto source = record::file_source(path);
  if (!source) return std::unexpected(fmt::format("{}: {}", path, source.error()));
  auto replay = open(std::move(*source), speed, from_s_of_day, loop);
  if (!replay) return std::unexpected(fmt::format("{}: {}", path, replay.error()));
  return replay;
}

// Makes the single pass that fills segments_, by_symbol_ and the times of each stream. Frames
// themselves are not kept: frames() reads them again from the segment's start.
std::expected<void, std::string> Replay::load() {
  auto reader = record::RecordReader::open(source_);
  if (!reader) return std::unexpected(std::move(reader.error()));
  std::size_t index_bytes = 0;
  // Adds to an estimated index size and fails once it passes the limit. It is called before the
  // entry is stored, except for a stream's map node, which is charged just after it is made.
  const auto grow = [&](std::size_t bytes) -> std::expected<void, std::string> {
    index_bytes += bytes;
    if (index_bytes <= kMaxIndexBytes) return {};
    return std::unexpected(fmt::format(
        "record {}: {} segments and their requests so far, more than a replay indexes ({} MiB)",
        reader->position().record, segments_.size(), kMaxIndexBytes >> 20));
  };
  // The current segment's streams, each with what it found so far.
  std::vector<std::pair<StreamFilter, StreamTimes*>> streams;
  std::size_t event = 0;
  for (;;) {
    auto next = reader->next();
    if (!next) return std::unexpected(std::move(next.error()));
    if (!*next) break;
    const auto& r = **next;
    if (r.type == record::RecordType::Segment) {
      if (auto why = unservable(r.segment.server_version)) {
        return std::unexpected(fmt::format("segment {} (record {}) was recorded at {}",
                                           segments_.size() + 1, reader->position().record, *why));
      }
      if (auto ok = grow(sizeof(ReplaySegment) + r.segment.address.size()); !ok) return ok;
      // The position is kept as the place frames() seeks to.
      segments_.push_back(ReplaySegment{r.segment, reader->position(), {}, {}});
      // The filters belong to the segment before, and event numbers start again at 0 in each
      // segment, as they do in a new FrameCursor.
      streams.clear();
      event = 0;
      continue;
    }
    auto& seg = segments_.back();
    switch (r.type) {
      case record::RecordType::Segment:
        break;
      case record::RecordType::Subscription: {
        const auto& info = r.subscription;
        const record::Subscription sub{r.time_us, info, event};
        if (auto ok = grow(sizeof sub + info.symbol.size()); !ok) return ok;
        seg.subscriptions.push_back(sub);
        // A repeated request for the same symbol and kind shares the first one's entry, so its
        // frames add to the same times.
        auto [it, added] = seg.streams.try_emplace({info.symbol, info.kind});
        if (added) {
          // A map node and the stream's filter, each with its own copy of the symbol.
          if (auto ok = grow(2 * (sizeof(StreamTimes) + sizeof(StreamFilter) + info.symbol.size()));
              !ok) {
            return ok;
          }
          streams.emplace_back(StreamFilter(info.symbol, info.kind, seg.info.server_version),
                               &it->second);
        }
        // This comes after a new stream's filter is added, so that the filter also sees the
        // request that created it.
        for (auto& [filter, times] : streams) filter.subscribed(sub);
        // A segment where only details were asked for is not listed for the symbol, so
        // segment_for() does not choose it.
        if (info.kind != record::StreamKind::Details) {
          auto& list = by_symbol_[info.symbol];
          // Segments are read in order, so a duplicate can only be the last entry: depth and
          // trades asked for in segment 3 list it once.
          if (list.empty() || list.back() != segments_.size() - 1) {
            if (auto ok = grow(sizeof(std::size_t) + info.symbol.size()); !ok) return ok;
            list.push_back(segments_.size() - 1);
          }
        }
        break;
      }
      case record::RecordType::Gap:
        ++gaps_;
        ++event;
        break;
      case record::RecordType::Frame: {
        // Counted before the early exit, so that frames ahead of the first request keep their
        // numbers.
        const std::size_t i = event++;
        if (streams.empty()) break;
        const auto field = request_id_field(r.payload, seg.info.server_version);
        const std::int64_t utc = seg.info.utc_start_us + r.time_us;
        for (auto& [filter, times] : streams) {
          if (!filter.accept(i, field)) continue;
          // The stream's first frame fixes the day. A frame at 200,000 s falls on the day that
          // starts at 172,800 s; with a start of 36,000 s into the day, pacing begins at 208,800 s
          // and the earlier frames are not paced.
          if (times->frames == 0 && from_s_of_day_) {
            times->paced_from_us = utc / kDayUs * kDayUs + *from_s_of_day_ * 1'000'000;
          }
          if (!times->first_paced_us && utc >= times->paced_from_us) times->first_paced_us = utc;
          ++times->frames;
          // Ends up as the number of the stream's last frame, where FrameCursor stops reading.
          times->last_event = i;
        }
        break;
      }
    }
  }
  // A file cut off after its first segment began still loads with what it has; the flag changes
  // the error only when there is no segment at all.
  cut_off_ = reader->cut_off();
  if (segments_.empty()) {
    return std::unexpected(std::string(
        cut_off_ ? "it holds no segment: it was cut off before its first connection was written"
                 : "it holds no segment: no connection was recorded"));
  }
  return {};
}

// Gives the symbol's current segment, the first until advance() moves it. by_symbol_ is read
// without the lock because it does not change after load(); next_ is shared between clients and
// needs it.
std::optional<std::size_t> Replay::segment_for(const std::string& symbol) const {
  const auto it = by_symbol_.find(symbol);
  if (it == by_symbol_.end()) return std::nullopt;
  std::lock_guard lock(mutex_);
  const auto next = next_.find(symbol);
  const std::size_t index = next == next_.end() ? 0 : next->second;
  return it->second[std::min(index, it->second.size() - 1)];
}

// Moves the symbol on from `segment`, and returns true only if this call did so. With segments 0,
// 2 and 5, finishing 2 moves the index from 1 to 2; finishing 5 goes back to 0 when looping, and
// otherwise returns false and stays.
bool Replay::advance(const std::string& symbol, std::size_t segment) {
  const auto it = by_symbol_.find(symbol);
  if (it == by_symbol_.end()) return false;
  const auto& segments = it->second;
  const auto pos = std::find(segments.begin(), segments.end(), segment);
  if (pos == segments.end()) return false;
  std::lock_guard lock(mutex_);
  std::size_t& next = next_[symbol];
  const auto index = static_cast<std::size_t>(pos - segments.begin());
  // Another client may have moved on already.
  if (next != index) return false;
  if (index + 1 < segments.size()) {
    next = index + 1;
    return true;
  }
  if (loop_) {
    next = 0;
    return true;
  }
  return false;
}

// A stream that was requested but got no frame counts as absent. The pointer leads into this
// replay's index, so it must not outlive the replay.
const StreamTimes* Replay::stream(std::size_t segment, const std::string& symbol,
                                  record::StreamKind kind) const {
  const auto& streams = segments_.at(segment).streams;
  const auto it = streams.find({symbol, kind});
  return it == streams.end() || it->second.frames == 0 ? nullptr : &it->second;
}

std::expected<FrameCursor, std::string> Replay::frames(std::size_t segment,
                                                       const std::string& symbol,
                                                       record::StreamKind kind) const {
  const auto& seg = segments_.at(segment);
  // Each cursor gets a reader of its own, so clients can play the same segment at different
  // positions.
  auto reader = this->reader();
  if (!reader) return std::unexpected(std::move(reader.error()));
  if (auto at = reader->seek(seg.start); !at) return std::unexpected(std::move(at.error()));
  return FrameCursor(std::move(*reader), StreamFilter(symbol, kind, seg.info.server_version), seg,
                     stream(segment, symbol, kind));
}

std::expected<record::RecordReader, std::string> Replay::reader() const {
  return record::RecordReader::open(source_);
}

}  // namespace ostrel::simgw
