/*
 * Loads a whole compressed recording into memory and indexes its records by segment.
 * read_recording reads the file and hands its bytes to parse_recording, which checks the header's
 * version, has decompress inflate what follows into Recording::data, then walks that buffer with a
 * RecordDecoder. Events keep offsets into the buffer, so it must not change once the walk begins.
 * A file that stops inside a compressed frame still yields its complete records, with cut_off set.
 */
#include "record/recording.hpp"

#include <fmt/format.h>
#include <zstd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>

namespace ostrel::record {

namespace {

// Lets unique_ptr free the decoder on every return path of decompress, errors included.
struct DStreamFree {
  void operator()(ZSTD_DStream* d) const { ZSTD_freeDStream(d); }
};

// Decompresses every zstd frame after the header into `out`. Returns whether the input ended
// inside a frame.
std::expected<bool, ReadError> decompress(std::string_view file, std::string& out) {
  std::unique_ptr<ZSTD_DStream, DStreamFree> stream(ZSTD_createDStream());
  if (!stream) return std::unexpected(ReadError{"out of memory"});
  ZSTD_initDStream(stream.get());
  // Small steps, so that an error can be placed near the byte that caused it.
  constexpr std::size_t kStep = 4096;
  std::size_t pos = kFileHeaderSize;
  std::size_t frame_start = pos;
  std::size_t pending = 0;  // what the last call still wanted; 0 between frames
  std::string chunk(ZSTD_DStreamOutSize(), '\0');
  while (pos < file.size()) {
    const std::size_t step = std::min(kStep, file.size() - pos);
    ZSTD_inBuffer in{file.data() + pos, step, 0};
    // One step can take several calls: chunk may fill before the input is used up, or one frame
    // may end and another begin within the step.
    while (in.pos < in.size) {
      ZSTD_outBuffer o{chunk.data(), chunk.size(), 0};
      const std::size_t ret = ZSTD_decompressStream(stream.get(), &o, &in);
      if (ZSTD_isError(ret)) {
        return std::unexpected(ReadError{fmt::format(
            "corrupt compressed data near byte {} (in the compressed frame at byte {}): {}",
            pos + in.pos, frame_start, ZSTD_getErrorName(ret))});
      }
      out.append(chunk.data(), o.pos);
      pending = ret;
      // Zero means a frame was fully decoded and flushed, so the next begins right after the bytes
      // used: with pos 8192 and in.pos 100, at byte 8292.
      if (ret == 0) frame_start = pos + in.pos;
    }
    pos += step;
  }
  // Output the decoder still holds for input already given.
  for (;;) {
    ZSTD_inBuffer in{nullptr, 0, 0};
    ZSTD_outBuffer o{chunk.data(), chunk.size(), 0};
    const std::size_t ret = ZSTD_decompressStream(stream.get(), &o, &in);
    if (ZSTD_isError(ret) || o.pos == 0) break;
    out.append(chunk.data(), o.pos);
  }
  return pending != 0;
}

}  // namespace

std::expected<Recording, ReadError> parse_recording(std::string_view file) {
  Recording rec;
  rec.file_size = file.size();
  auto version = read_file_header(file);
  if (!version) return std::unexpected(ReadError{version.error()});
  if (*version > kFormatVersion) {
    return std::unexpected(ReadError{fmt::format(
        "recording format version {} is newer than this program reads (up to {})", *version,
        kFormatVersion)});
  }
  if (*version == 0) return std::unexpected(ReadError{"recording format version 0 is not valid"});
  rec.version = *version;
  auto cut = decompress(file, rec.data);
  if (!cut) return std::unexpected(std::move(cut.error()));
  rec.cut_off = *cut;

  RecordDecoder decoder;
  std::size_t pos = 0;
  std::uint64_t index = 0;
  for (;;) {
    // Kept before next() can move pos, so the error gives the start of the bad record.
    const std::size_t at = pos;
    auto next = decoder.next(rec.data, pos);
    if (!next) {
      return std::unexpected(ReadError{fmt::format(
          "corrupt record {} (byte {} of the decompressed stream): {}", index, at, next.error())});
    }
    if (!*next) break;
    ++index;
    const DecodedRecord& r = **next;
    switch (r.type) {
      case RecordType::Segment:
        rec.segments.push_back(Segment{r.segment, {}, {}});
        break;
      case RecordType::Subscription: {
        // back() relies on a Segment record having come first. With 3 events already stored,
        // first_event becomes 3, so events 0 to 2 lie before the subscription.
        auto& seg = rec.segments.back();
        seg.subscriptions.push_back(Subscription{r.time_us, r.subscription, seg.events.size()});
        break;
      }
      case RecordType::Frame:
        // The payload is a view into rec.data, so the pointer difference is its offset, which
        // still holds after rec is moved or copied.
        rec.segments.back().events.push_back(Event{
            Event::Kind::Frame, r.time_us,
            static_cast<std::size_t>(r.payload.data() - rec.data.data()), r.payload.size(), 0, 0});
        break;
      case RecordType::Gap:
        // Offset and size stay 0, so payload() gives an empty view for a gap.
        rec.segments.back().events.push_back(
            Event{Event::Kind::Gap, r.time_us, 0, 0, r.frames_lost, r.bytes_lost});
        break;
    }
  }
  if (pos < rec.data.size()) {
    // Only a writer cut off mid-way leaves half a record, and only at the very end.
    if (!rec.cut_off) {
      return std::unexpected(ReadError{fmt::format(
          "corrupt record {} (byte {} of the decompressed stream): it runs past the end of "
          "complete compressed frames",
          index, pos)});
    }
  }
  return rec;
}

std::expected<Recording, ReadError> read_recording(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    return std::unexpected(ReadError{fmt::format("{}: cannot open: {}", path, std::strerror(errno))});
  }
  std::ostringstream bytes;
  bytes << in.rdbuf();
  // An empty file does not set badbit on the input; it goes on as an empty view for
  // parse_recording to judge.
  if (in.bad()) {
    return std::unexpected(ReadError{fmt::format("{}: cannot read: {}", path, std::strerror(errno))});
  }
  auto rec = parse_recording(bytes.view());
  if (!rec) return std::unexpected(ReadError{fmt::format("{}: {}", path, rec.error().text)});
  return rec;
}

}  // namespace ostrel::record
