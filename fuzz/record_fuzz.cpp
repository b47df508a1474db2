// libFuzzer target for the recording reader and the replay that serves what it reads: whatever a
// file named to --replay holds.
//
// Input: byte 0 even: the rest is the file as it is; odd: the rest is the record stream, which
// is compressed behind a valid header first, so that the fuzzer reaches the record parser.
// Bit 1 of byte 0 gives the replay a --from.

#include <zstd.h>

#include <cstddef>
#include <cstdint>
#include <ostream>
#include <streambuf>
#include <string>
#include <string_view>

#include "record/reader.hpp"
#include "record/whole_file.hpp"
#include "simgw/replay.hpp"
#include "simgw/replay_export.hpp"

namespace {

using namespace ostrel;

void check(bool ok) {
  if (!ok) __builtin_trap();
}

// Swallows the export: its size follows the file's content, not the input's.
class Sink : public std::streambuf {
 protected:
  int overflow(int c) override { return c; }
  std::streamsize xsputn(const char*, std::streamsize n) override { return n; }
};

// Reads every record as the replay's load does; the count, or nothing when the file is refused.
std::optional<std::uint64_t> read(std::string_view file) {
  auto reader = record::RecordReader::open(record::view_source(file));
  if (!reader) {
    check(!reader.error().empty());
    return std::nullopt;
  }
  std::uint64_t records = 0;
  for (;;) {
    auto next = reader->next();
    if (!next) {
      check(!next.error().empty());
      auto again = reader->next();
      check(!again && again.error() == next.error());
      return std::nullopt;
    }
    if (!*next) return records;
    const auto& r = **next;
    check(r.time_us >= 0 && r.time_us <= record::kMaxSegmentUs);
    check(r.payload.size() <= record::kMaxPayloadBytes);
    check(reader->position().record == records);
    ++records;
  }
}

// Loads the file as the replay does and serves every stream of every segment, as clients would
// be served them, then exports it.
void serve(std::string_view file, std::optional<std::int64_t> from, bool readable) {
  auto replay = simgw::Replay::open(record::view_source(file), 1.0, from, false);
  if (!replay) {
    check(!replay.error().empty());
    return;
  }
  // The load reads what the reader reads; only servability may refuse more.
  check(readable);
  const auto& segments = (*replay)->segments();
  check(!segments.empty());
  std::string out;
  for (std::size_t s = 0; s < segments.size(); ++s) {
    for (const auto& [key, times] : segments[s].streams) {
      auto cursor = (*replay)->frames(s, key.first, key.second);
      check(cursor.has_value());
      std::uint64_t frames = 0;
      std::int64_t last = INT64_MIN;
      bool paced = false;
      for (;;) {
        auto f = cursor->next();
        // Checked whole at load: serving finds nothing wrong.
        check(f.has_value());
        if (!*f) break;
        const auto& frame = **f;
        check(frame.utc_us >= last);
        last = frame.utc_us;
        // Once pacing starts it goes on: the frames before --from all come first.
        check(!paced || frame.paced);
        paced = frame.paced;
        out.clear();
        simgw::append_replayed_frame(out, frame, "7");
        ++frames;
      }
      check(frames == times.frames);
    }
  }
  auto reader = (*replay)->reader();
  check(reader.has_value());
  Sink sink;
  std::ostream null(&sink);
  check(simgw::write_csv(*reader, null, null).has_value());
}

void whole(std::string_view file) {
  auto rec = record::parse_recording(file);
  if (!rec) {
    check(!rec.error().text.empty());
    return;
  }
  check(rec->version >= 1 && rec->version <= record::kFormatVersion);
  for (const auto& seg : rec->segments) {
    for (const auto& e : seg.events) check(e.offset + e.size <= rec->data.size());
    for (const auto& s : seg.subscriptions) check(s.first_event <= seg.events.size());
  }
}

void run(std::string_view file, std::optional<std::int64_t> from) {
  const auto records = read(file);
  serve(file, from, records.has_value());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  const auto from = (data[0] & 2) ? std::optional<std::int64_t>(14 * 3600 + 30 * 60) : std::nullopt;
  if ((data[0] & 1) == 0) {
    // As it is: it may claim gigabytes, so it is only ever read record by record.
    run(rest, from);
    return 0;
  }
  std::string z(ZSTD_compressBound(rest.size()), '\0');
  const std::size_t n = ZSTD_compress(z.data(), z.size(), rest.data(), rest.size(), 1);
  check(!ZSTD_isError(n));
  z.resize(n);
  const std::string file = record::file_header() + z;
  run(file, from);
  whole(file);
  // Cut anywhere after the header: what is read is a prefix, never an error of its own.
  const auto cut = std::string_view(file).substr(0, file.size() - 1);
  run(cut, from);
  return 0;
}
