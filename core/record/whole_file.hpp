#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "record/format.hpp"

namespace ostrel::record {

// One record of a segment after its header: a frame as received, or a gap the writer marked.
struct Event {
  enum class Kind : std::uint8_t { Frame, Gap };
  Kind kind = Kind::Frame;
  std::int64_t time_us = 0;  // since the segment began
  std::size_t offset = 0;    // a frame's payload in Recording::data
  std::size_t size = 0;
  std::uint64_t frames_lost = 0;
  std::uint64_t bytes_lost = 0;
};

struct Subscription {
  std::int64_t time_us = 0;
  SubscriptionInfo info;
  std::size_t first_event = 0;  // events before it cannot be for it
};

struct Segment {
  SegmentInfo info;
  std::vector<Subscription> subscriptions;
  std::vector<Event> events;
};

// A whole recording in memory: its frames' payloads and an index into them. For tests and
// small tools; the replay and the export read records as they go (record/reader.hpp).
struct Recording {
  std::uint16_t version = 0;
  std::string data;  // the frames' payloads, one after another
  std::vector<Segment> segments;
  // The file ended inside a compressed frame or a record (a killed writer): everything up to the
  // last complete record was read.
  bool cut_off = false;
  std::uint64_t file_size = 0;

  std::string_view payload(const Event& e) const {
    return std::string_view(data).substr(e.offset, e.size);
  }
};

struct ReadError {
  std::string text;
};

// Reads a recording from its bytes. The error names what is wrong and where (a byte of the file,
// or a record and the compressed frame that holds it).
std::expected<Recording, ReadError> parse_recording(std::string_view file);

// Same, from a file; the error starts with the path.
std::expected<Recording, ReadError> read_recording(const std::string& path);

}  // namespace ostrel::record
