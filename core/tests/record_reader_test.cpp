/*
 * Builds recordings and reads them back through RecordReader, to check what it refuses, how far
 * ahead it reads, how it treats a cut-off end and whether it can seek. Most inputs are made in
 * memory: records() encodes a raw stream, file_of() compresses it behind a file header, and
 * read_all() collects frame payloads until the end or the first error. The seek test writes a real
 * file with Recorder instead. A RecordEncoder carries state from record to record, so a stream
 * must be continued with the encoder that began it or a copy of that one.
 */
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>
#include <zstd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "record/reader.hpp"
#include "record/recorder.hpp"

namespace ostrel::record {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

// A record stream compressed into one frame; `close` false leaves the frame open, as a killed
// writer does, with everything given so far flushed.
std::string compressed(std::string_view raw, bool close = true) {
  ZSTD_CCtx* ctx = ZSTD_createCCtx();
  ZSTD_CCtx_setParameter(ctx, ZSTD_c_checksumFlag, 1);
  // The buffer must hold the whole result, because the loop below never enlarges it and would not
  // end if it ran full.
  std::string out(ZSTD_compressBound(raw.size()) + 64, '\0');
  ZSTD_inBuffer in{raw.data(), raw.size(), 0};
  ZSTD_outBuffer o{out.data(), out.size(), 0};
  // Zero means that nothing is left to write: the frame is finished with ZSTD_e_end, or all input
  // so far is flushed with ZSTD_e_flush.
  while (ZSTD_compressStream2(ctx, &o, &in, close ? ZSTD_e_end : ZSTD_e_flush) != 0) {
  }
  ZSTD_freeCCtx(ctx);
  out.resize(o.pos);
  return out;
}

// The header stands uncompressed in front, which is why the errors expected below place the first
// compressed frame at byte 20.
std::string file_of(std::string_view raw, bool close = true) {
  return file_header() + compressed(raw, close);
}

std::string frame_payload(int i) {
  using namespace std::string_literals;
  // The s suffix keeps the zero bytes, where a plain literal would end at the first. With a
  // one-digit i the payload is 3 + 1 + 9 = 13 bytes.
  return "13\0"s + std::to_string(i) + "\0payload\0"s;
}

// Seven bits a byte, lowest first, with the high bit set while more follow: 1000 becomes E8 07.
std::string varint(std::uint64_t v) {
  std::string out;
  for (; v >= 0x80; v >>= 7) out.push_back(static_cast<char>((v & 0x7F) | 0x80));
  out.push_back(static_cast<char>(v));
  return out;
}

// A segment with a request, then `frames` frames 1 ms apart.
std::string records(int frames, RecordEncoder& enc) {
  std::string raw;
  enc.segment(raw, SegmentInfo{1'767'364'200'000'000, 176, "127.0.0.1:4002", 7});
  enc.subscription(raw, 0, {StreamKind::Depth, 5, 10, "IBM"});
  // Times are microseconds from the segment's start, so three frames end at 3000. The segment is
  // record 0 and the subscription record 1, so whatever follows three frames is record 5.
  for (int i = 0; i < frames; ++i) enc.frame(raw, 1000 * (i + 1), frame_payload(i));
  return raw;
}

// Reads to the end: the frames' payloads, or the error.
struct ReadAll {
  std::vector<std::string> frames;
  std::optional<std::string> error;
  // Stays false when the file could not be opened as a recording.
  bool cut_off = false;
};

// Frames read before an error are kept, so a caller can see how far the reader came.
ReadAll read_all(std::shared_ptr<const ByteSource> source) {
  ReadAll out;
  auto reader = RecordReader::open(std::move(source));
  if (!reader) {
    out.error = reader.error();
    return out;
  }
  for (;;) {
    auto next = reader->next();
    if (!next) {
      out.error = next.error();
      // The reader stays at its error.
      EXPECT_EQ(reader->next().error(), next.error());
      break;
    }
    // An empty optional is the end of the recording, not an error.
    if (!*next) break;
    if ((*next)->type == RecordType::Frame) out.frames.emplace_back((*next)->payload);
  }
  out.cut_off = reader->cut_off();
  return out;
}

// Memory that notes how far into it a reader went.
class WatchedSource final : public ByteSource {
 public:
  explicit WatchedSource(std::string bytes) : bytes_(std::move(bytes)) {}
  std::uint64_t size() const override { return bytes_.size(); }
  std::expected<std::size_t, std::string> read(std::uint64_t at, char* into,
                                               std::size_t size) const override {
    // The inner min keeps the subtraction from wrapping when `at` lies past the end. Asking for 5
    // bytes at 8 of 10 gives 2.
    const auto n =
        std::min<std::uint64_t>(size, bytes_.size() - std::min<std::uint64_t>(at, bytes_.size()));
    std::copy_n(bytes_.data() + at, n, into);
    furthest = std::max<std::uint64_t>(furthest, at + n);
    return static_cast<std::size_t>(n);
  }
  // Mutable because read() is const.
  mutable std::atomic<std::uint64_t> furthest{0};

 private:
  std::string bytes_;
};

// Lowest byte first, the order in which zstd stores its magic number.
std::string le32(std::uint32_t v) {
  std::string out(4, '\0');
  for (int i = 0; i < 4; ++i) out[i] = static_cast<char>(v >> (8 * i));
  return out;
}

TEST(RecordReader, AFileThatClaimsWhatItDoesNotHoldIsRefusedWithWhatAndWhere) {
  RecordEncoder enc;
  const std::string good = records(3, enc);
  // A frame record whose length says far more than any frame can be.
  const std::string too_long = good + '\x03' + varint(std::uint64_t{1} << 60) + "x";
  // One that says 1000 bytes where 10 follow, in a closed frame.
  const std::string claims = good + '\x03' + varint(1000) + std::string(10, 'x');
  // Every one of the twelve bytes says that another follows, and a 64-bit length takes ten at
  // most.
  std::string unreadable_length = good + '\x03' + std::string(12, '\xFF');
  std::string step_too_long = good;
  // Each case continues from its own copy of the encoder, which stands at time 3000. Sharing one
  // would let a case shift the times of the next.
  RecordEncoder e1 = enc;
  e1.frame(step_too_long, std::int64_t{1} << 62, "x");
  std::string step_back = good;
  RecordEncoder e2 = enc;
  e2.frame(step_back, 1500, "x");  // the last frame was at 3000
  std::string past_a_year = good;
  RecordEncoder e3 = enc;
  // Each step is exactly the largest allowed, so only their sum is wrong. Gap number `day` is
  // record day + 4, and the 366th ends 3000 us past 366 days, hence the error at record 370.
  for (int day = 1; day <= 367; ++day) e3.gap(past_a_year, 3000 + day * kMaxStepUs, 1, 1);
  std::string long_symbol = good;
  RecordEncoder e4 = enc;
  e4.subscription(long_symbol, 4000,
                  {StreamKind::Depth, 6, 10, std::string(kMaxTextBytes + 4, 'S')});
  std::string far_future;
  RecordEncoder e5;
  // A fresh encoder, so that the segment is record 0 of its stream.
  e5.segment(far_future, SegmentInfo{kMaxUtcUs, 176, "x", 1});
  std::string headless;
  RecordEncoder e6;
  e6.frame(headless, 0, "x");
  // Empty frames that each ask for a 128 MiB window.
  std::string windows = file_header();
  for (int i = 0; i < 300; ++i)
    windows += le32(0xFD2FB528) + std::string("\x00\x88\x01\x00\x00", 5);

  struct Case {
    std::string name;
    std::string file;
    // Fragments that must all appear in the error, so that both the place and the reason are
    // checked.
    std::vector<std::string> says;
  };
  // The claimed size counts the record's head: one type byte, two for the length 1000 and the body
  // make 1003, while 3 + 10 = 13 bytes are there.
  const std::vector<Case> cases = {
      {"zeros",
       file_of(std::string(4096, '\0')),
       {"corrupt record 0 (byte 0", "unknown record type 0"}},
      {"length past any record",
       file_of(too_long),
       {"corrupt record 5", "a frame record of 1152921504606846976 bytes", "at most 16777225"}},
      {"claims more than it holds",
       file_of(claims),
       {"corrupt record 5", "claims 1003 bytes", "complete compressed frames hold 13"}},
      {"unreadable length",
       file_of(unreadable_length),
       {"corrupt record 5", "unreadable record length"}},
      {"time step of 2^62 us",
       file_of(step_too_long),
       {"record 5", "4611686018427 s (more than a day)"}},
      {"time step back", file_of(step_back), {"record 5", "a time step back (-1500 us)"}},
      {"segment past a year", file_of(past_a_year), {"record 370", "past 366 days"}},
      {"symbol too long", file_of(long_symbol), {"record 5", "malformed subscription record"}},
      {"start after 9999", file_of(far_future), {"record 0", "after the year 9999"}},
      {"record before a segment", file_of(headless), {"record 0", "before the first segment"}},
      {"windows too large", windows, {"compressed frame at byte 20", "more than 8 MiB"}},
  };
  for (const auto& c : cases) {
    const auto got = read_all(view_source(c.file));
    ASSERT_TRUE(got.error) << c.name;
    for (const auto& s : c.says) EXPECT_THAT(*got.error, HasSubstr(s)) << c.name;
  }
}

TEST(RecordReader, ChecksAsItReadsInsteadOfDecompressingTheWholeFileFirst) {
  // 2 GiB of zeros in 1 MiB of compressed frames: the first record is already wrong.
  const std::string zeros(std::size_t{8} << 20, '\0');
  std::string z(ZSTD_compressBound(zeros.size()), '\0');
  // Cuts the buffer to the compressed size, so that the copies put together below follow each
  // other without padding.
  z.resize(ZSTD_compress(z.data(), z.size(), zeros.data(), zeros.size(), 19));
  std::string file = file_header();
  while (file.size() < (std::size_t{1} << 20)) file += z;
  auto source = std::make_shared<WatchedSource>(file);
  const auto got = read_all(source);
  ASSERT_TRUE(got.error);
  EXPECT_THAT(*got.error, HasSubstr("unknown record type 0"));
  // A reader that went through the whole file before checking would have reached its end.
  EXPECT_LT(source->furthest.load(), file.size() / 4);

  // A valid recording is read no further than the record asked for.
  RecordEncoder enc;
  std::string raw = records(1, enc);
  std::uint64_t noise = 1;
  for (int i = 0; i < 2000; ++i) {
    std::string payload(1024, '\0');
    // The top byte of a multiplicative generator looks random and hardly compresses. Payloads that
    // compressed well could make the file so small that one ordinary read would cover it.
    for (char& c : payload) c = static_cast<char>((noise = noise * 6364136223846793005 + 1) >> 56);
    // Times go on from 2000, after the one frame at 1000, since a step back would be refused.
    enc.frame(raw, 2000 + i, payload);
  }
  const std::string big = file_of(raw);
  auto watched = std::make_shared<WatchedSource>(big);
  auto reader = RecordReader::open(watched);
  ASSERT_TRUE(reader);
  // The segment, the subscription, the first frame and one noise frame. value() must hold a
  // record, as an empty one would mean the end.
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(reader->next().value());
  EXPECT_LT(watched->furthest.load(), big.size() / 4);
}

TEST(RecordReader, HalfARecordAtTheEndIsTheEndOfWhatCanBeReadOnlyInAnOpenFrame) {
  RecordEncoder enc;
  const std::string raw = records(4, enc);
  // Cut inside the last frame record, and inside its head (type and a length not yet ended).
  const std::string half_body = raw.substr(0, raw.size() - 5);
  // 0x80 has its high bit set, so the length promises a further byte that never comes.
  const std::string half_head = records(3, enc) + "\x03\x80";
  struct Case {
    std::string name;
    std::string file;
    std::optional<std::string> error;
  };
  // Both cuts fall in record 5. The whole record is a type byte, a length byte, two bytes for the
  // step of 1000 and 13 of payload, 17 in all, and five missing leave 12. half_head without its
  // last two bytes is three complete frames, as long as what precedes the cut record in half_body,
  // so it gives the byte offset.
  const std::vector<Case> cases = {
      {"half a body, open frame", file_of(half_body, false), std::nullopt},
      {"half a head, open frame", file_of(half_head, false), std::nullopt},
      {"half a body, closed frame", file_of(half_body),
       "corrupt record 5 (byte " + std::to_string(half_head.size() - 2) +
           " of the decompressed stream, in the compressed frame at byte 20): it claims 17 "
           "bytes, and the complete compressed frames hold 12"},
      {"half a head, closed frame", file_of(half_head),
       "its head runs past the end of the complete compressed frames"},
  };
  for (const auto& c : cases) {
    const auto got = read_all(view_source(c.file));
    if (!c.error) {
      ASSERT_FALSE(got.error) << c.name << ": " << *got.error;
      // The reader must report the cut even though it returns no error, and still deliver the
      // three complete frames before it.
      EXPECT_TRUE(got.cut_off) << c.name;
      EXPECT_THAT(got.frames,
                  ::testing::ElementsAre(frame_payload(0), frame_payload(1), frame_payload(2)))
          << c.name;
    } else {
      ASSERT_TRUE(got.error) << c.name;
      EXPECT_THAT(*got.error, HasSubstr(*c.error)) << c.name;
    }
  }
}

TEST(RecordReader, ASegmentIsReadAgainFromWhereItBeganInWhicheverFrameThatIs) {
  // The process id keeps test runs at the same time out of each other's folder.
  const auto dir = fs::temp_directory_path() / ("ostrel-reader-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const auto path = (dir / "segments.rec").string();
  {
    // Small compressed frames, so that segments begin inside frames and span several.
    Recorder::Options options;
    options.frame_bytes = 700;
    auto recorder = Recorder::open(path, options);
    ASSERT_TRUE(recorder) << recorder.error();
    for (int s = 0; s < 4; ++s) {
      const auto seg = (*recorder)->begin_segment(176, "x", s);
      (*recorder)->subscription(seg, {StreamKind::Depth, 5, 10, "IBM"});
      FrameBatch batch;
      for (int i = 0; i < 60; ++i) {
        // Payload numbers differ between segments too, as i stays below 100. A seek to the wrong
        // segment would therefore show in the comparison below.
        batch.add(frame_payload(s * 100 + i));
        // True for i = 6, 13 and so on up to 55; frames 56 to 59 are left to the append after the
        // loop.
        if (i % 7 == 6) {
          (*recorder)->append(seg, batch);
          (*recorder)->flush();
        }
      }
      (*recorder)->append(seg, batch);
      (*recorder)->flush();
    }
  }
  // The recorder was destroyed at the end of the block above, before the file is opened for
  // reading.
  auto source = file_source(path);
  ASSERT_TRUE(source) << source.error();
  auto reader = RecordReader::open(*source);
  ASSERT_TRUE(reader);
  // Every record as read from the start, and where each segment began.
  std::vector<std::string> all;
  // The second value is the index in `all` of the segment's own record.
  std::vector<std::pair<Position, std::size_t>> segments;
  for (;;) {
    auto next = reader->next();
    ASSERT_TRUE(next) << next.error();
    if (!*next) break;
    // position() is asked right after next() returned the segment, so it names that record and not
    // the one after it. all.size() is its index because the record is pushed only afterwards.
    if ((*next)->type == RecordType::Segment) segments.emplace_back(reader->position(), all.size());
    all.push_back(fmt::format("{} {} {}", static_cast<int>((*next)->type), (*next)->time_us,
                              (*next)->payload));
  }
  ASSERT_EQ(segments.size(), 4u);
  std::set<std::uint64_t> frames;
  for (const auto& [at, index] : segments) frames.insert(at.frame_byte);
  // This check and the next make sure the file has the layout the test needs: segments in
  // different compressed frames, and at least one that begins inside a frame. Otherwise seeking
  // could pass without ever having to skip.
  EXPECT_GT(frames.size(), 1u);
  EXPECT_TRUE(std::any_of(segments.begin(), segments.end(),
                          [](const auto& s) { return s.first.skip > 0; }));
  // Backwards, so that each seek leaves a reader that had gone elsewhere.
  for (auto it = segments.rbegin(); it != segments.rend(); ++it) {
    ASSERT_TRUE(reader->seek(it->first));
    // Reads on through the later segments to the end, so the state restored by the seek must carry
    // over segment borders as well.
    for (std::size_t i = it->second; i < all.size(); ++i) {
      auto next = reader->next();
      ASSERT_TRUE(next && *next) << "segment at record " << it->first.record << ", record " << i;
      // Record numbers count from the start of the file, also after a seek.
      EXPECT_EQ(reader->position().record, i);
      EXPECT_EQ(fmt::format("{} {} {}", static_cast<int>((*next)->type), (*next)->time_us,
                            (*next)->payload),
                all[i]);
    }
    // The reader is now at its end, and the next round's seek must bring it back from there.
    EXPECT_FALSE(reader->next().value());
  }
  fs::remove_all(dir);
}

}  // namespace
}  // namespace ostrel::record
