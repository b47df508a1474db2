/*
 * Builds an in-memory Recording by draining a RecordReader, whether the bytes come from a caller's
 * view or a file. Both entry points make a source and pass it to read_whole, which files each
 * record under the latest segment and copies frame payloads into one string; read_recording also
 * puts the path before errors.
 */
#include "record/whole_file.hpp"

#include <fmt/format.h>

#include "record/reader.hpp"

namespace ostrel::record {

namespace {

std::expected<Recording, ReadError> read_whole(std::shared_ptr<const ByteSource> source) {
  auto reader = RecordReader::open(std::move(source));
  if (!reader) return std::unexpected(ReadError{std::move(reader.error())});
  Recording rec;
  rec.version = reader->version();
  rec.file_size = reader->file_size();
  for (;;) {
    auto next = reader->next();
    if (!next) return std::unexpected(ReadError{std::move(next.error())});
    if (!*next) break;
    const DecodedRecord& r = **next;
    switch (r.type) {
      case RecordType::Segment:
        rec.segments.push_back(Segment{r.segment, {}, {}});
        break;
      case RecordType::Subscription: {
        auto& seg = rec.segments.back();
        seg.subscriptions.push_back(Subscription{r.time_us, r.subscription, seg.events.size()});
        break;
      }
      case RecordType::Frame:
        // The offset is taken before the payload is appended: payloads of 10 and 5 bytes get
        // offsets 0 and 10, and data ends at 15 bytes.
        rec.segments.back().events.push_back(
            Event{Event::Kind::Frame, r.time_us, rec.data.size(), r.payload.size(), 0, 0});
        rec.data += r.payload;
        break;
      case RecordType::Gap:
        rec.segments.back().events.push_back(
            Event{Event::Kind::Gap, r.time_us, 0, 0, r.frames_lost, r.bytes_lost});
        break;
    }
  }
  // Asked only after next() has reported the end, when the reader has no more records to give.
  rec.cut_off = reader->cut_off();
  return rec;
}

}  // namespace

std::expected<Recording, ReadError> parse_recording(std::string_view file) {
  return read_whole(view_source(file));
}

std::expected<Recording, ReadError> read_recording(const std::string& path) {
  auto source = file_source(path);
  if (!source) return std::unexpected(ReadError{fmt::format("{}: {}", path, source.error())});
  auto rec = read_whole(std::move(*source));
  if (!rec) return std::unexpected(ReadError{fmt::format("{}: {}", path, rec.error().text)});
  return rec;
}

}  // namespace ostrel::record
