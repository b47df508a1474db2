#pragma once

#include <climits>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "record/reader.hpp"
#include "record/whole_file.hpp"

namespace ostrel::simgw {

// "max" is 0 (as fast as the client reads); otherwise a factor from 0.01 to 10000.
std::optional<double> parse_speed(std::string_view text);
// "HH:MM:SS" as seconds since midnight.
std::optional<std::int64_t> parse_time_of_day(std::string_view text);

// Where the request id sits in a gateway frame, for the messages answering a request.
struct RequestIdField {
  int msg_id = 0;
  std::size_t field = 0;  // counting the message id as field 0
  int id = 0;
};
std::optional<RequestIdField> request_id_field(std::string_view payload, int server_version);

// The payload with field `field` replaced by `id`; every other byte as it was.
std::string with_request_id(std::string_view payload, std::size_t field, int id);
// Same, appended to `out` with the id as text, without allocating.
void append_with_request_id(std::string& out, std::string_view payload, std::size_t field,
                            std::string_view id_text);

// One frame to send: when (microseconds since the epoch, UTC), what (valid until the stream's
// next frame is asked for), where its request id goes (0: a connection notice, sent as
// recorded), and whether it is paced (at or after --from) or goes out at once.
struct ReplayFrame {
  std::int64_t utc_us = 0;
  std::string_view payload;
  std::size_t id_field = 0;
  bool paced = true;
};

// The frame framed for the wire, with `id_text` as its request id, appended to `out`.
void append_replayed_frame(std::string& out, const ReplayFrame& frame, std::string_view id_text);

// Which frames of a segment answer one symbol's stream of one kind: those with the request id of
// one of its recorded requests, from that request on, and for depth the connection notices from
// its first request on.
class StreamFilter {
 public:
  StreamFilter(std::string symbol, record::StreamKind kind, int server_version);
  // A request of the segment as recorded; others than this stream's are passed over.
  void subscribed(const record::Subscription& s);
  // Where the request id of event `event` goes, or nullopt when it is not this stream's.
  std::optional<std::size_t> accept(std::size_t event, std::string_view payload) const;
  std::optional<std::size_t> accept(std::size_t event,
                                    const std::optional<RequestIdField>& field) const;
  int server_version() const { return version_; }

 private:
  std::string symbol_;
  record::StreamKind kind_;
  int version_;
  std::map<int, std::size_t> ids_;  // recorded request id: the event from which on it is ours
  std::optional<std::size_t> first_;
};

// What the load found of one stream of a segment.
struct StreamTimes {
  std::uint64_t frames = 0;
  std::size_t last_event = 0;  // the event of its last frame
  // --from as a time in the day of its first frame; frames before it go out at once.
  std::int64_t paced_from_us = INT64_MIN;
  std::optional<std::int64_t> first_paced_us;
};

struct ReplaySegment {
  record::SegmentInfo info;
  record::Position start;  // of its segment record
  std::vector<record::Subscription> subscriptions;
  std::map<std::pair<std::string, record::StreamKind>, StreamTimes> streams;
};

// One stream of one segment, read from the file as it is served.
class FrameCursor {
 public:
  // The next frame, nullopt after the stream's last, or what is wrong with the file.
  std::expected<std::optional<ReplayFrame>, std::string> next();

 private:
  friend class Replay;
  FrameCursor(record::RecordReader reader, StreamFilter filter, const ReplaySegment& segment,
              const StreamTimes* times);

  record::RecordReader reader_;
  StreamFilter filter_;
  std::int64_t utc_start_us_;
  std::int64_t paced_from_us_ = INT64_MIN;
  std::optional<std::size_t> last_event_;
  std::size_t event_ = 0;
  bool in_segment_ = false;
};

// A recording served by the simulator: what --replay, --speed, --from and --loop say, and which
// segment each symbol's next client gets. Loading reads the whole file once, checking every
// record, and keeps only an index of its segments and requests; frames are read again from the
// file as they are served.
class Replay {
 public:
  // The index of `source`, or why it cannot be served.
  static std::expected<std::shared_ptr<Replay>, std::string> open(
      std::shared_ptr<const record::ByteSource> source, double speed,
      std::optional<std::int64_t> from_s_of_day, bool loop);
  // Same, for the file at `path`; the error starts with the path.
  static std::expected<std::shared_ptr<Replay>, std::string> open_file(
      const std::string& path, double speed, std::optional<std::int64_t> from_s_of_day, bool loop);

  double speed() const { return speed_; }  // 0: as fast as the client reads
  bool loop() const { return loop_; }
  // The first segment's server version: what a client's handshake is answered with.
  int server_version() const { return segments_.front().info.server_version; }
  const std::vector<ReplaySegment>& segments() const { return segments_; }
  bool cut_off() const { return cut_off_; }
  std::uint64_t gaps() const { return gaps_; }

  // The segment a new client asking for `symbol` gets, if any recorded it.
  std::optional<std::size_t> segment_for(const std::string& symbol) const;
  // The client of `segment` has had all of it: true when another one follows for the symbol
  // (and the connection should close, as the recorded one did), which the next client gets.
  bool advance(const std::string& symbol, std::size_t segment);

  // What the load found of `symbol`'s stream of `kind` in `segment`, if it has frames.
  const StreamTimes* stream(std::size_t segment, const std::string& symbol,
                            record::StreamKind kind) const;
  // The frames of that stream, read from the file.
  std::expected<FrameCursor, std::string> frames(std::size_t segment, const std::string& symbol,
                                                 record::StreamKind kind) const;
  // The whole recording from its first record.
  std::expected<record::RecordReader, std::string> reader() const;

 private:
  Replay(std::shared_ptr<const record::ByteSource> source, double speed,
         std::optional<std::int64_t> from_s_of_day, bool loop);
  std::expected<void, std::string> load();

  std::shared_ptr<const record::ByteSource> source_;
  double speed_;
  std::optional<std::int64_t> from_s_of_day_;
  bool loop_;
  std::vector<ReplaySegment> segments_;
  std::map<std::string, std::vector<std::size_t>> by_symbol_;  // depth or trades recorded
  bool cut_off_ = false;
  std::uint64_t gaps_ = 0;
  mutable std::mutex mutex_;
  std::map<std::string, std::size_t> next_;  // symbol: index into by_symbol_
};

}  // namespace ostrel::simgw
