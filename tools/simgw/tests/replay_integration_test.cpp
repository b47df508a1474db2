/*
 * Replays scripted recordings to real socket clients and checks what arrives, under which request
 * id and when. The first tests run a Server inside the test process: a script becomes recording
 * bytes, replay_of opens them, and a Subscribed client asks for depth and prints and collects the
 * answers. The ReplayFiles tests put recordings on disk and run the simulator as a separate
 * process, judging it by its output, exit code and exported files. A speed of 0.0 means no pacing,
 * so those tests depend on order and content rather than on time.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <zstd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "record/recorder.hpp"
#include "record/whole_file.hpp"
#include "replay_script.hpp"
#include "simgw/replay.hpp"
#include "simgw/server.hpp"
#include "simgw_process.hpp"

namespace ostrel::simgw::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using record::StreamKind;

double secs(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

TEST(Replay, FramesGoOutAsRecordedWithTheClientsRequestIds) {
  SegmentScript s;
  s.frames = {{0, depth_payload(kRecDepth, 0)},
              {10, payload_of(error_message(kVersion, -1, 2104, "farm OK"))},  // before: not ours
              {20, print_payload(kRecTrades, 1)},
              {30, payload_of(error_message(kVersion, kRecDepth, 317, "reset"))},
              {40, depth_payload(99, 2)},  // another request's: not sent
              {50, depth_payload(kRecDepth, 3)}};
  Options o;
  o.replay = replay_of(recording_bytes({s}), 0.0);
  Server server(o);
  Subscribed c(server.port());
  // Asks for more than the four payloads expected, so that take runs into its quiet second. A
  // frame of request 99 wrongly given the client's id would then show up as a fifth payload.
  const auto got = c.take(10);
  std::vector<std::string> payloads;
  for (const auto& [at, p] : got) payloads.push_back(p);
  EXPECT_EQ(c.client.version(), kVersion);
  EXPECT_THAT(payloads, ::testing::UnorderedElementsAre(
                            depth_payload(kDepthReq, 0), print_payload(kTradeReq, 1),
                            payload_of(error_message(kVersion, kDepthReq, 317, "reset")),
                            depth_payload(kDepthReq, 3)));
}

// A viewer asks anew for a deeper book: the recording moves on to another depth request, whose
// rows start a new book. The replay tells the client its book was reset there, passes over the
// notices and the refusal of a request whose rows never came, and a client that asks again
// itself gets the stream from the start at once, on its new id.
TEST(Replay, AnotherRecordedDepthRequestResetsTheBookAndAskingAgainStartsOver) {
  constexpr int kRefused = 8;
  constexpr int kDeeper = 9;
  // Encoded by hand because recording_bytes writes a single depth subscription per segment, and
  // this script needs three: one with a row, one that is only refused, and one that takes over.
  record::RecordEncoder enc;
  std::string raw;
  enc.segment(raw, record::SegmentInfo{kStartUs, kVersion, "127.0.0.1:4002", 7});
  enc.subscription(raw, 0, {StreamKind::Depth, kRecDepth, 35, "IBM"});
  enc.frame(raw, 10, depth_payload(kRecDepth, 0));
  enc.subscription(raw, 20, {StreamKind::Depth, kRefused, 100, "IBM"});
  enc.frame(raw, 30, payload_of(error_message(kVersion, kRefused, 2152, "Exchanges - Depth: IEX")));
  enc.frame(raw, 40, payload_of(error_message(kVersion, kRefused, 322, "too many rows")));
  enc.subscription(raw, 50, {StreamKind::Depth, kDeeper, 35, "IBM"});
  enc.frame(raw, 60, depth_payload(kDeeper, 1));
  // ZSTD_compressBound gives the worst-case size, so the buffer cannot be too small; the call
  // returns the bytes really written, to which the string is then cut.
  std::string z(ZSTD_compressBound(raw.size()), '\0');
  z.resize(ZSTD_compress(z.data(), z.size(), raw.data(), raw.size(), 1));
  Options o;
  o.replay = replay_of(record::file_header() + z, 0.0);
  Server server(o);

  TestClient client(server.port());
  ASSERT_TRUE(client.connect_api(7));
  // Compared byte for byte with what the replay makes up itself, as no such message is in the
  // recording.
  const auto reset = payload_of(error_message(kVersion, kDepthReq, 317,
                                              "Market depth data has been RESET. Please empty "
                                              "deep book contents before applying any new "
                                              "entries."));
  // Keeps whatever carries the given id, errors included. A leaked 2152 or 322 would therefore
  // take one of the places and break the comparison.
  auto take = [&](int id, std::size_t count) {
    std::vector<std::string> out;
    while (out.size() < count) {
      auto p = client.next_payload(1s);
      if (!p) break;
      const auto field = request_id_field(*p, client.version());
      if (field && field->id == id) out.push_back(std::move(*p));
    }
    return out;
  };
  client.send(req_depth(client, 35));
  EXPECT_EQ(take(kDepthReq, 3),
            (std::vector<std::string>{depth_payload(kDepthReq, 0), reset,
                                      depth_payload(kDepthReq, 1)}));

  client.send(*ibkr::wire::cancel_mkt_depth(client.version(), kDepthReq, true));
  // A new id (1102) tells the second run's messages from any of the first still on their way,
  // which take drops.
  constexpr int kAgain = kDepthReq + 100;
  client.send(*ibkr::wire::req_mkt_depth(client.version(), kAgain,
                                         ibkr::wire::stock_contract("IBM"), 50, true));
  // Row, reset, row again: the stream restarts at its first row instead of going on from where the
  // cancelled request stood.
  const auto again = take(kAgain, 3);
  ASSERT_EQ(again.size(), 3u);
  EXPECT_EQ(again[0], depth_payload(kAgain, 0));
  EXPECT_EQ(again[2], depth_payload(kAgain, 1));
}

TEST(Replay, PacingFollowsTheRecordedTimesOverTheSpeed) {
  // At speed 10 the recording spans 30 s, so frame 15 is recorded at 15 s and due 1.5 s after the
  // first, the same as at speed 1. The expected times below thus hold for both.
  for (const double speed : {1.0, 10.0}) {
    // 3 s of the client's time whatever the speed.
    const auto span_us = static_cast<std::int64_t>(3'000'000 * speed);
    SegmentScript s;
    for (int i = 0; i <= 30; ++i)
      s.frames.push_back({span_us * i / 30, depth_payload(kRecDepth, i)});
    Options o;
    o.replay = replay_of(recording_bytes({s}), speed);
    Server server(o);
    Subscribed c(server.port());
    const auto got = c.take(31, 2s);
    ASSERT_EQ(got.size(), 31u) << "speed " << speed;
    // Measured from the first arrival, which leaves the time taken to connect out of the result.
    // The middle frame is checked too, because a right total alone would not show even pacing.
    EXPECT_NEAR(secs(got.back().first - got.front().first), 3.0, 0.09) << "speed " << speed;
    EXPECT_NEAR(secs(got[15].first - got.front().first), 1.5, 0.06) << "speed " << speed;
  }
}

TEST(Replay, FromStartsPacingAtTheFirstFrameAtOrAfterThatTime) {
  SegmentScript s;
  // 14:30:00.0, 14:30:00.5, ... 14:30:05.0; --from 14:30:02 falls on frame 4.
  for (int i = 0; i <= 10; ++i) s.frames.push_back({i * 500'000LL, depth_payload(kRecDepth, i)});
  Options o;
  // The start is given as a time of day, not as an offset. Frame 4 is recorded 2 s into the
  // segment and frame 10 at 5 s, hence the 3 s between them below.
  o.replay = replay_of(recording_bytes({s}), 1.0, *parse_time_of_day("14:30:02"));
  Server server(o);
  const auto asked = Clock::now();
  Subscribed c(server.port());
  const auto got = c.take(11, 2s);
  ASSERT_EQ(got.size(), 11u);
  // What came before goes out at once, so the book is that of 14:30:02.
  EXPECT_LT(secs(got[4].first - asked), 0.3);
  EXPECT_EQ(got[0].second, depth_payload(kDepthReq, 0));
  EXPECT_NEAR(secs(got[10].first - got[4].first), 3.0, 0.09);

  // The result is in seconds since midnight, so the last valid one is 86399. Each field needs two
  // digits, which is why 1:2:3 is refused.
  EXPECT_EQ(parse_time_of_day("23:59:59"), 86399);
  for (const char* bad : {"24:00:00", "1:2:3", "12:60:00", "-1:00:00", "12:00:0x", ""}) {
    EXPECT_FALSE(parse_time_of_day(bad)) << bad;
  }
  // "max" yields 0.0, the value for no pacing, yet the text "0" is refused: it can be asked for by
  // name but not as a number.
  EXPECT_EQ(parse_speed("max"), 0.0);
  EXPECT_EQ(parse_speed("2.5"), 2.5);
  for (const char* bad : {"0", "-1", "fast", "1e9", ""}) EXPECT_FALSE(parse_speed(bad)) << bad;
}

TEST(Replay, EachSegmentEndsWithItsConnectionAndLoopStartsOver) {
  std::vector<SegmentScript> segments(2);
  // Starts a minute after the first segment. Its payloads are numbered from 10, so a single frame
  // shows which segment a connection is being served.
  segments[1].start_us = kStartUs + 60'000'000;
  for (int i = 0; i < 3; ++i) {
    segments[0].frames.push_back({i * 1000LL, depth_payload(kRecDepth, i)});
    segments[1].frames.push_back({i * 1000LL, depth_payload(kRecDepth, 10 + i)});
  }
  for (const bool loop : {false, true}) {
    Options o;
    o.replay = replay_of(recording_bytes(segments), 0.0, std::nullopt, loop);
    Server server(o);
    // at(0) throws when nothing came, so a silent server fails the test instead of reading past an
    // empty vector.
    auto first_of = [&](Subscribed& c) { return c.take(1).at(0).second; };
    {
      // The place in the recording belongs to the server and not to the connection: this client
      // uses up the first segment, and the next one to connect is given the second.
      Subscribed c(server.port());
      EXPECT_EQ(first_of(c), depth_payload(kDepthReq, 0));
      EXPECT_TRUE(c.client.wait_closed(3s));
    }
    Subscribed second(server.port());
    EXPECT_EQ(first_of(second), depth_payload(kDepthReq, 10));
    if (!loop) {
      // The last segment: nothing more, and the connection stays.
      EXPECT_EQ(second.take(10, 1s).size(), 2u);
      EXPECT_FALSE(second.client.wait_closed(500ms));
      continue;
    }
    EXPECT_TRUE(second.client.wait_closed(3s));
    // With loop set, the last segment closes its connection like the others, and the next client
    // is back at payload 0.
    Subscribed third(server.port());
    EXPECT_EQ(first_of(third), depth_payload(kDepthReq, 0));
  }
}

class ReplayFiles : public ::testing::Test {
 protected:
  ReplayFiles() {
    // mkdtemp replaces the six X characters in place, so it needs a writable string of our own.
    // The unique directory keeps tests running at the same time apart.
    std::string pattern = (fs::temp_directory_path() / "ostrel-replay-XXXXXX").string();
    dir_ = mkdtemp(pattern.data());
  }
  ~ReplayFiles() override { fs::remove_all(dir_); }
  std::string write(const std::string& name, const std::string& bytes) {
    const auto path = (dir_ / name).string();
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
  }
  static std::string slurp(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
  }
  fs::path dir_;
};

TEST_F(ReplayFiles, ARecordingCutByAKillReplaysUpToItsLastCompleteFrame) {
  const auto whole = (dir_ / "whole.rec").string();
  {
    // The inner block ends the recorder's life before the file is read back below.
    auto recorder = record::Recorder::open(whole);
    ASSERT_TRUE(recorder);
    const auto seg = (*recorder)->begin_segment(kVersion, "x", 7);
    (*recorder)->subscription(seg, {StreamKind::Depth, kRecDepth, 10, "IBM"});
    record::FrameBatch batch;
    for (int i = 0; i < 400; ++i) {
      batch.add(depth_payload(kRecDepth, i));
      // Flushing after every ten frames spreads complete frames through the file, so a cut part
      // way leaves many of them readable.
      if (i % 10 == 9) {
        (*recorder)->append(seg, batch);
        (*recorder)->flush();
      }
    }
  }
  const std::string bytes = slurp(whole);
  // Three fifths plus seven bytes: a file of 10000 bytes would be cut at 6007. The checks below
  // confirm that the cut did lose data and still left more than 100 frames.
  const std::size_t cut = bytes.size() * 3 / 5 + 7;
  const auto path = write("cut.rec", bytes.substr(0, cut));
  // The number of frames to expect comes from the parser, since it depends on how the data was
  // compressed.
  auto expected = record::parse_recording(bytes.substr(0, cut));
  ASSERT_TRUE(expected);
  ASSERT_TRUE(expected->cut_off);
  const auto frames = expected->segments.at(0).events.size();
  ASSERT_GT(frames, 100u);
  ASSERT_LT(frames, 400u);

  // Port 0 lets the system choose a free port, which is then asked of the process.
  SimGwProcess simgw({"--port", "0", "--replay", path, "--speed", "max"});
  const auto port = simgw.port();
  ASSERT_NE(port, 0);
  Subscribed c(port);
  const auto got = c.take(400);
  ASSERT_EQ(got.size(), frames);
  for (std::size_t i = 0; i < frames; ++i) {
    EXPECT_EQ(got[i].second, depth_payload(kDepthReq, static_cast<int>(i)));
  }
}

TEST_F(ReplayFiles, ABadRecordingIsRefusedBeforeServing) {
  std::string newer = recording_bytes({SegmentScript{}});
  newer[record::kFileHeaderSize - 2] = 9;
  std::string corrupt = recording_bytes({SegmentScript{}});
  // Flipping one bit always changes the byte. The compressed data stays intact, so only the check
  // of the checksum that recording_bytes switches on can find the damage.
  corrupt.back() = static_cast<char>(corrupt.back() ^ 0x40);  // the frame's checksum
  for (const auto& [name, bytes] : std::vector<std::pair<std::string, std::string>>{
           {"text", "not a recording\n"}, {"newer", newer}, {"corrupt", corrupt}}) {
    SimGwProcess simgw({"--port", "0", "--replay", write(name, bytes)});
    // No line on standard output means that no port was announced; exit code 2 marks the refusal.
    EXPECT_EQ(simgw.first_line(5s), std::nullopt) << name;
    EXPECT_EQ(simgw.wait(), 2) << name;
  }
}

TEST_F(ReplayFiles, ExportWritesDepthAndTradesAsCsv) {
  SegmentScript s;
  s.frames = {{1'500, depth_payload(kRecDepth, 0)},
              {2'000, print_payload(kRecTrades, 3)},
              {1'000'000, depth_payload(kRecDepth, 1)}};
  const auto path = write("x.rec", recording_bytes({s}));
  const auto out = dir_ / "csv";
  SimGwProcess simgw({"--replay", path, "--export-csv", out.string()});
  EXPECT_EQ(simgw.first_line(5s), "wrote 2 depth rows and 1 prints to " + out.string());
  EXPECT_EQ(simgw.wait(), 0);
  // Depth times come from the frames, so 1500 us reads .001500Z.
  EXPECT_EQ(slurp(out / "depth.csv"),
            "time,segment,symbol,side,position,operation,venue,price,size\n"
            "2026-01-02T14:30:00.001500Z,1,IBM,bid,0,insert,ARCA,187.25,1\n"
            "2026-01-02T14:30:01.000000Z,1,IBM,bid,0,insert,NSDQ,187.26,2\n");
  // The print was received 2 ms into the segment but carries its own time, 3 s after the start,
  // and that is what the column shows. Price 190.5 and size 103 follow from print_payload with i =
  // 3.
  EXPECT_EQ(slurp(out / "trades.csv"),
            "time,segment,symbol,price,size,exchange\n"
            "2026-01-02T14:30:03Z,1,IBM,190.5,103,\"FINRA, \"\"D\"\"\"\n");
}

}  // namespace
}  // namespace ostrel::simgw::testing
