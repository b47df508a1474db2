#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

// The recording file: a zstd skippable frame holding the magic and the format version (so that
// `zstd -d` still opens the file), then zstd frames whose content is a stream of records:
//
//   record       := type:u8 body_length:varint body
//   Segment (1)  := utc_start_us:varint server_version:varint address:str client_id:zigzag
//   Subscribe(2) := dt:zigzag kind:u8 request_id:zigzag rows:zigzag symbol:str
//   Frame (3)    := dt:zigzag payload (the rest of the body: one frame's payload as received)
//   Gap (4)      := dt:zigzag frames_lost:varint bytes_lost:varint
//   str          := length:varint bytes
//
// Times are microseconds since the segment began (a steady clock, so they never run backwards
// within a segment); dt is the change from the record before in the same segment.
//
// A reader takes nothing on trust: every length is held to what its record can be before
// anything is allocated for it, and a time out of these bounds is a damaged file.
namespace ostrel::record {

inline constexpr std::uint16_t kFormatVersion = 1;
inline constexpr std::string_view kMagic = "ostrel-rec";
inline constexpr std::uint32_t kSkippableMagic = 0x184D2A50;
// Skippable frame header (8) + magic + version (2).
inline constexpr std::size_t kFileHeaderSize = 8 + 10 + 2;

// The wire's largest frame: the client refuses longer ones, so none is ever recorded.
inline constexpr std::size_t kMaxPayloadBytes = 0xFFFFFF;
// An address or a symbol: far longer than any a gateway knows.
inline constexpr std::size_t kMaxTextBytes = 4096;
// The writer's clock is monotonic and a gateway restarts daily, so one connection never waits
// a day between two records; a longer step, or one back, is damage.
inline constexpr std::int64_t kMaxStepUs = 86'400'000'000;
inline constexpr std::int64_t kMaxSegmentUs = 366 * kMaxStepUs;
// 10000-01-01T00:00:00Z.
inline constexpr std::int64_t kMaxUtcUs = 253'402'300'800'000'000;

enum class RecordType : std::uint8_t { Segment = 1, Subscription = 2, Frame = 3, Gap = 4 };
enum class StreamKind : std::uint8_t { Depth = 0, Trades = 1, Details = 2 };

struct SegmentInfo {
  std::int64_t utc_start_us = 0;
  int server_version = 0;
  std::string address;
  std::int32_t client_id = 0;
  bool operator==(const SegmentInfo&) const = default;
};

struct SubscriptionInfo {
  StreamKind kind = StreamKind::Depth;
  std::int32_t request_id = 0;
  std::int32_t rows = 0;
  std::string symbol;
  bool operator==(const SubscriptionInfo&) const = default;
};

std::string file_header(std::uint16_t version = kFormatVersion);

// The format version of a file that begins with `bytes`, or the reason it is not a recording.
std::expected<std::uint16_t, std::string> read_file_header(std::string_view bytes);

// Writes records; keeps the time of the last one for the deltas.
class RecordEncoder {
 public:
  void segment(std::string& out, const SegmentInfo& info);
  void subscription(std::string& out, std::int64_t time_us, const SubscriptionInfo& info);
  void frame(std::string& out, std::int64_t time_us, std::string_view payload);
  void gap(std::string& out, std::int64_t time_us, std::uint64_t frames, std::uint64_t bytes);

 private:
  void head(std::string& out, RecordType type, std::size_t body_size);
  std::int64_t delta(std::int64_t time_us);

  std::int64_t last_us_ = 0;
  std::string body_;
};

// A record's type and length, read before its body.
struct RecordHead {
  RecordType type = RecordType::Frame;
  std::size_t head_size = 0;  // the type byte and the length
  std::size_t body_size = 0;
};

// The head at the start of `data`: nullopt when `data` ends before the head does, or what is
// wrong with it (an unknown type, a length longer than a record of its type can be).
std::expected<std::optional<RecordHead>, std::string> read_head(std::string_view data);

struct DecodedRecord {
  RecordType type = RecordType::Frame;
  std::int64_t time_us = 0;  // since the segment began; 0 for a segment
  SegmentInfo segment;
  SubscriptionInfo subscription;
  std::string_view payload;  // a frame's, into the body it was decoded from
  std::uint64_t frames_lost = 0;
  std::uint64_t bytes_lost = 0;
};

// Reads records one after another out of the decompressed stream; keeps the segment's time.
class RecordDecoder {
 public:
  // The record of `head` from its body, or what is wrong with it.
  std::expected<DecodedRecord, std::string> decode(const RecordHead& head, std::string_view body);

 private:
  std::int64_t last_us_ = 0;
  bool in_segment_ = false;
};

}  // namespace ostrel::record
