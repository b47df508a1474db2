#include <gtest/gtest.h>

#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "record/recorder.hpp"
#include "record/whole_file.hpp"
#include "record_files.hpp"
#include "testing/log_capture.hpp"

// A writer that falls behind leaves frames out; each one of them is in a gap record of the file.
namespace ostrel::record {
namespace {

// A batch of `n` frames of `size` bytes each, distinct by `tag`.
FrameBatch frames(int n, std::size_t size, int tag, std::vector<std::string>* kept = nullptr) {
  FrameBatch batch;
  for (int i = 0; i < n; ++i) {
    std::string payload = std::to_string(tag * 100 + i);
    payload.resize(size, static_cast<char>('a' + tag % 26));
    if (kept) kept->push_back(payload);
    batch.add(payload);
  }
  return batch;
}

// What a segment holds, frames as "F" and gaps as "G<frames>/<bytes>".
std::vector<std::string> shape(const Segment& seg) {
  std::vector<std::string> out;
  for (const auto& e : seg.events) {
    out.push_back(e.kind == Event::Kind::Frame
                      ? std::string("F")
                      : "G" + std::to_string(e.frames_lost) + "/" + std::to_string(e.bytes_lost));
  }
  return out;
}

TEST(Recorder, EveryFrameLeftOutIsInAGapWhereverTheGapEnds) {
  // 4 KiB of buffer: a batch of three 1 KiB frames fits, then four more do not, then one does.
  // Each frame lost counts, not each batch; and the gap is marked whatever comes after it.
  constexpr std::size_t kSize = 1000;
  struct Case {
    std::string name;
    std::function<void(Recorder&, std::uint64_t)> after_gap;
    std::vector<std::vector<std::string>> segments;
  };
  const std::vector<Case> cases = {
      {"a frame that fits again",
       [](Recorder& r, std::uint64_t seg) {
         auto one = frames(1, kSize, 3);
         r.append(seg, one);
       },
       {{"F", "F", "F", "G4/4000", "F"}}},
      {"a new segment",
       [](Recorder& r, std::uint64_t) { r.begin_segment(193, "y", 2); },
       {{"F", "F", "F", "G4/4000"}, {}}},
      {"a subscription",
       [](Recorder& r, std::uint64_t seg) {
         r.subscription(seg, {StreamKind::Trades, 9, 0, "AAPL"});
       },
       {{"F", "F", "F", "G4/4000"}}},
      {"the close", [](Recorder& r, std::uint64_t) { r.close(); }, {{"F", "F", "F", "G4/4000"}}},
  };
  TempDir dir;
  for (const auto& c : cases) {
    Recorder::Options options;
    options.buffer_bytes = 4096;
    options.flush_every = std::chrono::hours(1);  // only flush() and close() drain
    const auto path = dir.file(c.name);
    auto recorder = Recorder::open(path, options);
    ASSERT_TRUE(recorder);
    auto& r = **recorder;
    const auto seg = r.begin_segment(193, "x", 1);
    auto kept = frames(3, kSize, 1);
    r.append(seg, kept);
    auto dropped = frames(4, kSize, 2);
    r.append(seg, dropped);
    EXPECT_EQ(r.status().frames_lost, 4u) << c.name;
    c.after_gap(r, seg);
    recorder->reset();
    auto rec = read_recording(path);
    ASSERT_TRUE(rec) << c.name << ": " << rec.error().text;
    std::vector<std::vector<std::string>> got;
    for (const auto& s : rec->segments) got.push_back(shape(s));
    EXPECT_EQ(got, c.segments) << c.name;
  }
}

TEST(Recorder, AGapIsOnDiskAtTheNextFlushAndEachNewCountIsToldOnce) {
  TempDir dir;
  testing::LogCapture log;
  Recorder::Options options;
  options.buffer_bytes = 4096;
  options.flush_every = std::chrono::hours(1);
  const auto path = dir.file("gap.rec");
  auto recorder = Recorder::open(path, options);
  ASSERT_TRUE(recorder);
  auto& r = **recorder;
  std::mutex told_mutex;
  std::vector<std::uint64_t> told;
  r.set_listener([&](const RecorderStatus& s) {
    EXPECT_TRUE(s.active);
    std::lock_guard lock(told_mutex);
    told.push_back(s.frames_lost);
  });
  const auto seg = r.begin_segment(193, "x", 1);
  std::vector<std::string> kept;
  for (int round = 0; round < 2; ++round) {
    auto fits = frames(3, 1000, round * 2, &kept);
    r.append(seg, fits);
    auto lost = frames(round + 2, 1000, round * 2 + 1);
    r.append(seg, lost);
    r.flush();
    // A kill now still leaves the gap marked: the file as it stands says so.
    auto so_far = parse_recording(slurp(path));
    ASSERT_TRUE(so_far) << so_far.error().text;
    ASSERT_EQ(so_far->segments.size(), 1u);
    EXPECT_EQ(shape(so_far->segments[0]).back(), round == 0 ? "G2/2000" : "G3/3000");
  }
  recorder->reset();
  {
    std::lock_guard lock(told_mutex);
    EXPECT_EQ(told, (std::vector<std::uint64_t>{2, 5}));
  }
  auto rec = read_recording(path);
  ASSERT_TRUE(rec) << rec.error().text;
  EXPECT_EQ(frames_of(*rec), kept);
  EXPECT_EQ(shape(rec->segments.at(0)),
            (std::vector<std::string>{"F", "F", "F", "G2/2000", "F", "F", "F", "G3/3000"}));
  int warnings = 0;
  for (const auto& line : log.lines()) {
    if (line.find("WARN ostrel::record: Recording to " + path + " cannot keep up") == 0) ++warnings;
  }
  EXPECT_EQ(warnings, 1);
}

}  // namespace
}  // namespace ostrel::record
