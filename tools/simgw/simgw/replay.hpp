#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "record/recording.hpp"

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

// One frame to send: when (microseconds since the epoch, UTC), what, and where its request id
// goes (0: a connection notice, sent as recorded).
struct ReplayFrame {
  std::int64_t utc_us = 0;
  std::string_view payload;
  std::size_t id_field = 0;
};

// A recording served by the simulator: what --replay, --speed, --from and --loop say, and which
// segment each symbol's next client gets.
class Replay {
 public:
  Replay(record::Recording recording, double speed, std::optional<std::int64_t> from_s_of_day,
         bool loop);

  const record::Recording& recording() const { return recording_; }
  double speed() const { return speed_; }  // 0: as fast as the client reads
  bool loop() const { return loop_; }
  // The first segment's server version: what a client's handshake is answered with.
  int server_version() const;

  // The segment a new client asking for `symbol` gets, if any recorded it.
  std::optional<std::size_t> segment_for(const std::string& symbol) const;
  // The client of `segment` has had all of it: true when another one follows for the symbol
  // (and the connection should close, as the recorded one did), which the next client gets.
  bool advance(const std::string& symbol, std::size_t segment);

  // The frames of `symbol`'s `kind` in `segment`: those answering its recorded requests and, for
  // depth, the connection notices after its request.
  std::vector<ReplayFrame> frames(std::size_t segment, const std::string& symbol,
                                  record::StreamKind kind) const;
  // Where pacing starts in a playback: the first frame at or after --from (frames before it go
  // out at once, so that the book and the tape are those of that moment); 0 without --from.
  std::size_t first_paced(const std::vector<ReplayFrame>& frames) const;

 private:
  std::vector<std::size_t> segments_of(const std::string& symbol) const;

  record::Recording recording_;
  double speed_;
  std::optional<std::int64_t> from_s_of_day_;
  bool loop_;
  mutable std::mutex mutex_;
  std::map<std::string, std::size_t> next_;  // symbol: index into segments_of(symbol)
};

}  // namespace ostrel::simgw
