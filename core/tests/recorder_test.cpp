/*
 * Records framed messages to real files in a temporary directory, reads them back and checks that
 * the frames coming out are those that went in. begin_segment gives an id, a FrameBatch collects
 * payloads, and append hands them over under that id. Destroying the recorder finishes the file,
 * so the tests close it by scope or reset before they read it whole. write_flushed builds the
 * sample files that the cut, corruption and checksum tests then take apart as strings in memory.
 */
#include "record/recorder.hpp"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>
#include <zstd.h>

#include <algorithm>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "record/whole_file.hpp"
#include "record_files.hpp"
#include "testing/log_capture.hpp"

namespace ostrel::record {
namespace {

using ::testing::HasSubstr;

// A depth row as the gateway frames it; `i` makes each one different.
std::string depth_row(int i) {
  using namespace std::string_literals;
  // The s suffix keeps the NUL bytes, because it takes the literal's length; a plain char pointer
  // would stop at the first one. Row 8 gives the fields 13, 1, 3, 8, NSDQ, 1, 0, 188.25, 800, 1,
  // each ended by a NUL: 8 % 3 is not 0, 187 + 8 % 7 is 188 and 100 * (8 % 13) is 800.
  return "13\0"s "1\0"s "3\0"s + std::to_string(i % 10) + "\0"s + (i % 3 ? "NSDQ"s : "ARCA"s) +
         "\0"s "1\0"s + std::to_string(i % 2) + "\0"s + std::to_string(187 + i % 7) + ".25\0"s +
         std::to_string(100 * (i % 13)) + "\0"s "1\0"s;
}

TEST(Recorder, WritesSegmentsSubscriptionsAndFramesAsReceived) {
  TempDir dir;
  const auto path = dir.file("a.rec");
  std::vector<std::string> sent;
  {
    auto recorder = Recorder::open(path);
    ASSERT_TRUE(recorder) << recorder.error();
    auto& r = **recorder;
    const auto first = r.begin_segment(193, "127.0.0.1:4002", 1100);
    r.subscription(first, {StreamKind::Depth, 3, 10, "AAPL"});
    FrameBatch batch;
    for (int i = 0; i < 50; ++i) {
      sent.push_back(depth_row(i));
      batch.add(sent.back());
      // Rows go in by sevens, at i = 6, 13 and so on up to 48. Row 49 stays in the batch and is
      // appended together with the odd payload below. Reusing one batch works only because append
      // empties it.
      if (i % 7 == 6) r.append(first, batch);
    }
    // A payload with every byte value survives as it is.
    std::string odd;
    // The counter is an int because a char could not reach 256 and the loop would not end.
    for (int c = 0; c < 256; ++c) odd.push_back(static_cast<char>(c));
    sent.push_back(odd);
    batch.add(odd);
    r.append(first, batch);
    EXPECT_TRUE(batch.empty());

    const auto second = r.begin_segment(176, "127.0.0.1:4002", 1101);
    // The old connection is still closing: what it reads no longer goes in.
    batch.add("late");
    // "late" is not added to `sent`, so the frame comparison below fails if it is recorded under
    // either segment. That also means append has to empty the batch even when it drops the frames,
    // since the same batch is used for `second`.
    r.append(first, batch);
    // Dropped as well: segment 0 is expected to hold one subscription, the depth one.
    r.subscription(first, {StreamKind::Trades, 4, 0, "AAPL"});
    r.subscription(second, {StreamKind::Trades, 7, 0, "MSFT"});
    sent.push_back(depth_row(99));
    batch.add(sent.back());
    r.append(second, batch);
  }
  // The recorder was destroyed at the end of the scope above, so the file is complete and cut_off
  // has to be false.
  auto rec = read_recording(path);
  ASSERT_TRUE(rec) << rec.error().text;
  EXPECT_FALSE(rec->cut_off);
  EXPECT_EQ(rec->version, kFormatVersion);
  ASSERT_EQ(rec->segments.size(), 2u);
  const auto& s0 = rec->segments[0];
  EXPECT_EQ(s0.info.server_version, 193);
  EXPECT_EQ(s0.info.address, "127.0.0.1:4002");
  EXPECT_EQ(s0.info.client_id, 1100);
  const auto now_us = std::chrono::duration_cast<std::chrono::microseconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  // The tolerance is 60 seconds in microseconds, which leaves room for a slow machine but catches
  // a wrong unit or epoch.
  EXPECT_NEAR(static_cast<double>(s0.info.utc_start_us), static_cast<double>(now_us), 60e6);
  ASSERT_EQ(s0.subscriptions.size(), 1u);
  EXPECT_EQ(s0.subscriptions[0].info, (SubscriptionInfo{StreamKind::Depth, 3, 10, "AAPL"}));
  ASSERT_EQ(rec->segments[1].subscriptions.size(), 1u);
  EXPECT_EQ(rec->segments[1].subscriptions[0].info,
            (SubscriptionInfo{StreamKind::Trades, 7, 0, "MSFT"}));
  EXPECT_EQ(rec->segments[1].info.server_version, 176);
  // Frames of both segments are compared as one list: 50 rows, the odd payload and row 99, so 52
  // in all.
  EXPECT_EQ(frames_of(*rec), sent);
  // Event times may repeat but not go back. Starting from 0 also rejects a negative first time.
  std::int64_t last = 0;
  for (const auto& e : s0.events) {
    EXPECT_GE(e.time_us, last);
    last = e.time_us;
  }
}

// Writes `batches` batches of depth rows, flushing after each, and notes the file's size and the
// frames written after every flush.
struct Flushed {
  std::string file;
  // In the order written; the second number of a mark is the length of a prefix of this list.
  std::vector<std::string> frames;
  std::vector<std::pair<std::uint64_t, std::size_t>> marks;  // file size, frames complete
};

Flushed write_flushed(const std::string& path, int batches, Recorder::Options options = {}) {
  Flushed out;
  auto recorder = Recorder::open(path, options);
  // EXPECT, not ASSERT: a failing ASSERT returns without a value, which a function returning
  // Flushed cannot do.
  EXPECT_TRUE(recorder);
  auto& r = **recorder;
  const auto seg = r.begin_segment(193, "127.0.0.1:1", 1);
  r.subscription(seg, {StreamKind::Depth, 1, 10, "AAPL"});
  FrameBatch batch;
  int n = 0;
  for (int b = 0; b < batches; ++b) {
    for (int i = 0; i < 20; ++i) {
      out.frames.push_back(depth_row(n++));
      batch.add(out.frames.back());
    }
    r.append(seg, batch);
    r.flush();
    // After batch b the mark holds (b + 1) * 20 frames: 20 after the first, 200 after the tenth.
    out.marks.emplace_back(r.bytes_on_disk(), out.frames.size());
  }
  // Destroys the recorder before the file is read, so that `file` also has whatever closing
  // writes. `r` must not be used after this.
  recorder->reset();
  out.file = slurp(path);
  return out;
}

TEST(Recorder, AFileCutAtAnyByteReadsUpToItsLastCompleteFrame) {
  TempDir dir;
  // Small compressed frames, so that cuts fall in several of them and between them.
  Recorder::Options options;
  options.frame_bytes = 2000;
  const auto w = write_flushed(dir.file("cut.rec"), 40, options);

  // A fixed seed gives the same cuts on each run, so a failure can be repeated.
  std::mt19937 rng(7);
  std::vector<std::size_t> cuts;
  // Steps of 1 to 23 bytes, beginning right after the file header, since input without a full
  // header is refused rather than read as cut off.
  for (std::size_t c = kFileHeaderSize; c < w.file.size(); c += 1 + rng() % 23) cuts.push_back(c);
  for (const auto& [size, frames] : w.marks) cuts.push_back(size);
  std::size_t best_so_far = 0;
  // best_so_far needs ascending cuts: a longer prefix may not give fewer frames than a shorter
  // one.
  std::sort(cuts.begin(), cuts.end());
  for (const std::size_t cut : cuts) {
    auto rec = parse_recording(std::string_view(w.file).substr(0, cut));
    ASSERT_TRUE(rec) << "cut at " << cut << ": " << rec.error().text;
    const auto got = frames_of(*rec);
    // Has to come before std::equal, which reads as many elements of w.frames as `got` has.
    ASSERT_LE(got.size(), w.frames.size());
    EXPECT_TRUE(std::equal(got.begin(), got.end(), w.frames.begin())) << "cut at " << cut;
    EXPECT_GE(got.size(), best_so_far) << "cut at " << cut;
    best_so_far = got.size();
  }
  // Whatever was flushed before a kill is all there.
  for (const auto& [size, frames] : w.marks) {
    auto rec = parse_recording(std::string_view(w.file).substr(0, size));
    ASSERT_TRUE(rec);
    EXPECT_EQ(frames_of(*rec).size(), frames) << "flushed at " << size;
  }
  auto whole = parse_recording(w.file);
  ASSERT_TRUE(whole);
  EXPECT_FALSE(whole->cut_off);
  EXPECT_EQ(frames_of(*whole), w.frames);
}

TEST(Recorder, BadInputIsNamedWithWhereItIs) {
  TempDir dir;
  const auto w = write_flushed(dir.file("good.rec"), 10);
  std::string newer = w.file;
  // Puts 2 into the header's version byte where the reader knows versions up to 1; the message has
  // to name both numbers.
  newer[kFileHeaderSize - 2] = static_cast<char>(kFormatVersion + 1);
  // A byte of the last frame's checksum: a flip anywhere in a closed frame is found at its end,
  // and there it is found whatever the recorded times made of the bytes before it.
  std::string flipped = w.file;
  // XOR with a mask other than zero changes the byte whatever its value was.
  flipped.back() = static_cast<char>(flipped.back() ^ 0x5A);
  // ZSTD_compressBound is the worst-case size; the resize then trims the buffer to what
  // ZSTD_compress really wrote.
  std::string plain_zstd(ZSTD_compressBound(5), '\0');
  plain_zstd.resize(ZSTD_compress(plain_zstd.data(), plain_zstd.size(), "hello", 5, 1));
  // A well-compressed stream whose content is not records.
  std::string junk_records = w.file.substr(0, kFileHeaderSize);
  {
    // 0x7F is 127, the record type the message has to name. Header and compression are both valid
    // here, so the error can come only from reading the records.
    std::string junk(64, '\x7f');
    std::string z(ZSTD_compressBound(junk.size()), '\0');
    z.resize(ZSTD_compress(z.data(), z.size(), junk.data(), junk.size(), 1));
    junk_records += z;
  }
  // `name` is also the file name, and each text in `says` must occur in the error.
  struct Case {
    std::string name;
    std::string bytes;
    std::vector<std::string> says;
  };
  const std::vector<Case> cases = {
      {"empty", "", {"not a recording", "byte 0"}},
      {"text", "symbol,price\nAAPL,1\n", {"not a recording"}},
      {"plain zstd", plain_zstd, {"not a recording"}},
      {"newer version", newer, {"version 2", "newer", "up to 1"}},
      {"flipped byte", flipped, {"corrupt", "byte"}},
      {"not records", junk_records, {"corrupt record 0", "unknown record type 127"}},
  };
  for (const auto& c : cases) {
    const auto path = dir.file(c.name);
    // The temporary stream closes at the end of this statement, so the bytes are in the file
    // before it is read.
    std::ofstream(path, std::ios::binary) << c.bytes;
    auto rec = read_recording(path);
    ASSERT_FALSE(rec) << c.name;
    EXPECT_THAT(rec.error().text, HasSubstr(path)) << c.name;
    for (const auto& s : c.says) EXPECT_THAT(rec.error().text, HasSubstr(s)) << c.name;
  }
  EXPECT_THAT(read_recording(dir.file("missing")).error().text, HasSubstr("cannot open"));
}

// The zstd frames after the file header: whether each begins as one (its magic), carries a
// checksum (bit 2 of its frame header descriptor) and ends within the file.
struct ZstdFrame {
  bool zstd = false;
  bool checksum = false;
  bool whole = false;
};

std::vector<ZstdFrame> zstd_frames(std::string_view file) {
  std::vector<ZstdFrame> out;
  for (std::size_t at = kFileHeaderSize; at < file.size();) {
    const auto rest = file.substr(at);
    ZstdFrame f;
    // Five bytes are needed: four of magic and the descriptor that the next line reads.
    f.zstd = rest.size() >= 5 && rest.substr(0, 4) == std::string_view("\x28\xB5\x2F\xFD", 4);
    f.checksum = f.zstd && (static_cast<unsigned char>(rest[4]) & 0x04) != 0;
    const std::size_t size = ZSTD_findFrameCompressedSize(rest.data(), rest.size());
    f.whole = !ZSTD_isError(size);
    out.push_back(f);
    // An error code is no length to advance by, so the walk ends here. The broken frame is already
    // in the list, where the caller sees it with `whole` false.
    if (!f.whole) break;
    at += size;
  }
  return out;
}

TEST(Recorder, AClosedRecordingIsWholeFramesEachWithItsChecksum) {
  TempDir dir;
  Recorder::Options options;
  options.frame_bytes = 4000;  // several frames, so that the ones closed early are checked too
  const auto w = write_flushed(dir.file("whole.rec"), 20, options);
  const auto frames = zstd_frames(w.file);
  // With fewer frames, the ones closed while recording goes on would hardly be covered, only the
  // one closed at the end.
  ASSERT_GE(frames.size(), 3u);
  for (std::size_t i = 0; i < frames.size(); ++i) {
    EXPECT_TRUE(frames[i].zstd) << "frame " << i;
    EXPECT_TRUE(frames[i].checksum) << "frame " << i;
    EXPECT_TRUE(frames[i].whole) << "frame " << i;
  }
  auto rec = parse_recording(w.file);
  ASSERT_TRUE(rec) << rec.error().text;
  EXPECT_FALSE(rec->cut_off);
}

TEST(Recorder, ACutThroughABatchLargerThanAZstdBlockReadsUpToTheLastWholeRecord) {
  TempDir dir;
  const auto path = dir.file("big.rec");
  std::vector<std::string> sent;
  std::uint64_t before_batch = 0;
  {
    auto recorder = Recorder::open(path);
    ASSERT_TRUE(recorder);
    auto& r = **recorder;
    const auto seg = r.begin_segment(193, "x", 1);
    FrameBatch small;
    for (int i = 0; i < 5; ++i) {
      sent.push_back(depth_row(i));
      small.add(sent.back());
    }
    r.append(seg, small);
    r.flush();
    before_batch = r.bytes_on_disk();
    // 400 KiB of frames that do not compress away: several 128 KiB blocks, records cut by them.
    std::mt19937 rng(3);
    FrameBatch big;
    for (int i = 0; i < 400; ++i) {
      std::string payload(1024, '\0');
      // The cast keeps the low byte of each random number, which leaves zstd nothing to compress.
      for (auto& c : payload) c = static_cast<char>(rng());
      sent.push_back(payload);
      big.add(payload);
    }
    r.append(seg, big);
  }
  const std::string file = slurp(path);
  // Checks the premise: 400 payloads of 1024 bytes must take more than 409600 bytes on disk, or
  // the cuts would not pass through several blocks.
  ASSERT_GT(file.size(), before_batch + 400 * 1024);
  std::size_t last = 0;
  bool mid_batch = false;
  // 997 is less than one payload, so from one cut to the next the file grows by less than a
  // record.
  for (std::size_t cut = before_batch; cut < file.size(); cut += 997) {
    auto rec = parse_recording(std::string_view(file).substr(0, cut));
    ASSERT_TRUE(rec) << "cut at " << cut << ": " << rec.error().text;
    EXPECT_TRUE(rec->cut_off) << "cut at " << cut;
    const auto got = frames_of(*rec);
    ASSERT_GE(got.size(), last) << "cut at " << cut;
    ASSERT_LE(got.size(), sent.size());
    EXPECT_TRUE(std::equal(got.begin(), got.end(), sent.begin())) << "cut at " << cut;
    // True once a cut gives more than the 5 small frames but fewer than all 405, which shows that
    // part of a batch can be recovered.
    mid_batch = mid_batch || (got.size() > 5 && got.size() < sent.size());
    last = got.size();
  }
  EXPECT_TRUE(mid_batch) << "no cut fell between two blocks of the batch";
  auto whole = parse_recording(file);
  ASSERT_TRUE(whole);
  EXPECT_EQ(frames_of(*whole), sent);
}

TEST(Recorder, AnUnwritablePathOrAFullDiskIsAClearErrorAndNothingElse) {
  TempDir dir;
  auto missing_dir = Recorder::open(dir.file("no/such/dir.rec"));
  ASSERT_FALSE(missing_dir);
  EXPECT_THAT(missing_dir.error(), HasSubstr(dir.file("no/such/dir.rec")));
  EXPECT_THAT(missing_dir.error(), HasSubstr("No such file or directory"));

  const auto existing = dir.file("kept.rec");
  std::ofstream(existing) << "keep me";
  auto overwrite = Recorder::open(existing);
  ASSERT_FALSE(overwrite);
  EXPECT_THAT(overwrite.error(), HasSubstr("exists"));
  EXPECT_EQ(slurp(existing), "keep me");

  // The disk fills while recording.
  const int full = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
  ASSERT_GE(full, 0);
  testing::LogCapture log;
  // Built from the descriptor, because Recorder::open refuses a path that exists.
  Recorder r(full, "/dev/full", {});
  std::vector<RecorderStatus> told;
  std::mutex told_mutex;
  r.set_listener([&](const RecorderStatus& s) {
    std::lock_guard lock(told_mutex);
    told.push_back(s);
  });
  const auto seg = r.begin_segment(193, "x", 1);
  FrameBatch batch;
  batch.add(depth_row(1));
  r.append(seg, batch);
  r.flush();
  const auto status = r.status();
  EXPECT_FALSE(status.active);
  ASSERT_TRUE(status.error);
  EXPECT_THAT(*status.error, HasSubstr("No space left on device"));
  {
    std::lock_guard lock(told_mutex);
    // One failure is reported once, with the same status that status() returns.
    ASSERT_EQ(told.size(), 1u);
    EXPECT_EQ(told[0], status);
  }
  // Later frames are dropped quietly; nothing waits.
  batch.add(depth_row(2));
  r.append(seg, batch);
  r.flush();
  const auto lines = log.lines();
  // Still one line after the second append and flush, so the error is not logged again for dropped
  // frames.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_THAT(lines[0], HasSubstr("ERROR ostrel::record: Recording to /dev/full stopped: cannot "
                                  "write: No space left on device"));
}

}  // namespace
}  // namespace ostrel::record
