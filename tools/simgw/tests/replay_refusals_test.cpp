/*
 * Covers what a replay turns down. Unusable files are built in memory and given both to
 * Replay::open and to the program, which must fail with the same reason. After that come requests
 * for symbols or details that were not recorded, a client whose version range misses the recorded
 * one, and notices older than the request. Servers run inside the test process except where exit
 * codes or error output matter; there a child process is run.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "replay_script.hpp"
#include "simgw/server.hpp"
#include "simgw_process.hpp"

// What a replay will not serve: files it refuses at load, and requests a recording holds no
// answer to.
namespace ostrel::simgw::testing {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

// Puts raw records behind a file header. With close false the data is flushed but the compressed
// frame is never ended, as in a file whose writer was stopped; what was flushed can still be
// decompressed.
std::string compressed_file(std::string_view raw, bool close = true) {
  ZSTD_CCtx* ctx = ZSTD_createCCtx();
  // The 64 extra bytes leave room beyond the one-shot bound for the streaming calls. The output
  // must not fill up, or the loop below would make no progress.
  std::string out(ZSTD_compressBound(raw.size()) + 64, '\0');
  ZSTD_inBuffer in{raw.data(), raw.size(), 0};
  ZSTD_outBuffer o{out.data(), out.size(), 0};
  // The return value is the amount still to be written out, so zero means that the flush or the
  // end is complete.
  while (ZSTD_compressStream2(ctx, &o, &in, close ? ZSTD_e_end : ZSTD_e_flush) != 0) {
  }
  ZSTD_freeCCtx(ctx);
  out.resize(o.pos);
  return record::file_header() + out;
}

TEST(ReplayLoad, AFileThatCannotBeServedIsRefusedAtLoadWithTheReason) {
  std::string segment_only;
  record::RecordEncoder enc;
  enc.segment(segment_only, record::SegmentInfo{kStartUs, kVersion, "127.0.0.1:4002", 7});
  SegmentScript v0;
  v0.version = 0;
  SegmentScript v201;
  v201.version = 201;
  SegmentScript huge_step;
  // Record 4 in the expected message is the second frame: the segment is record 0, its two
  // subscriptions are 1 and 2, and the frames follow as 3 and 4.
  huge_step.frames = {{0, depth_payload(kRecDepth, 0)},
                      {std::int64_t{1} << 62, depth_payload(kRecDepth, 1)}};
  struct Case {
    std::string name;
    std::string bytes;
    std::vector<std::string> says;
  };
  // Each text under "says" must appear in the reason. Segments are counted from 1 and records from
  // 0. Cutting three bytes off a lone segment record leaves it incomplete, which gives another
  // message than a file with no records at all.
  const std::vector<Case> cases = {
      {"no segment", compressed_file(""), {"holds no segment: no connection was recorded"}},
      {"cut before its first segment",
       compressed_file(segment_only.substr(0, segment_only.size() - 3), false),
       {"holds no segment: it was cut off before its first connection"}},
      {"server version 0",
       recording_bytes({v0}),
       {"segment 1 (record 0) was recorded at server version 0, which no client speaks"}},
      {"server version 201",
       recording_bytes({SegmentScript{}, v201}),
       {"segment 2 (record", "binary"}},
      {"a step of 2^62 us", recording_bytes({huge_step}), {"record 4", "more than a day"}},
      {"zeros", compressed_file(std::string(1 << 20, '\0')), {"unknown record type 0"}},
  };
  // The process id in the name keeps test processes running side by side out of each other's
  // directory.
  const auto dir = fs::temp_directory_path() / ("ostrel-refusals-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  for (const auto& c : cases) {
    // The reason found here is reused below as the exact error output of the program, so the two
    // cannot drift apart.
    auto replay = Replay::open(record::memory_source(c.bytes), 1.0, std::nullopt, false);
    ASSERT_FALSE(replay) << c.name;
    for (const auto& s : c.says) EXPECT_THAT(replay.error(), HasSubstr(s)) << c.name;
    // The program says so and stops: it does not listen with nothing to serve.
    const auto path = (dir / "bad.rec").string();
    std::ofstream(path, std::ios::binary | std::ios::trunc) << c.bytes;
    SimGwProcess simgw({"--port", "0", "--replay", path, "--speed", "10000"}, true);
    EXPECT_EQ(simgw.first_line(5s), std::nullopt) << c.name;
    EXPECT_EQ(simgw.wait(), 2) << c.name;
    // The whole output is compared, so one further line on standard error would fail the case.
    EXPECT_EQ(simgw.errors(), "ostrel-simgw: " + path + ": " + replay.error() + "\n") << c.name;
  }
  fs::remove_all(dir);
}

// Every message on the connection until it has been quiet for `quiet`.
std::vector<ibkr::wire::Message> messages(TestClient& c, std::chrono::milliseconds quiet = 500ms) {
  std::vector<ibkr::wire::Message> out;
  while (auto m = c.next_message(quiet)) out.push_back(std::move(*m));
  return out;
}

TEST(ReplayRefusals, ARequestTheRecordingHoldsNoAnswerToIsRefusedAsAGatewayRefusesIt) {
  // IBM then MSFT, each a connection of its own, no contract details recorded.
  std::vector<SegmentScript> segments(2);
  // The print is never asked for by the known client, whose trades request names MSFT. Only the
  // depth row may reach it.
  segments[0].frames = {{0, depth_payload(kRecDepth, 0)}, {10, print_payload(kRecTrades, 1)}};
  segments[1].symbol = "MSFT";
  segments[1].frames = {{0, depth_payload(kRecDepth, 2)}};
  Options o;
  o.replay = replay_of(recording_bytes(segments), 0.0);
  Server server(o);
  using ibkr::wire::ErrorMessage;
  TestClient unknown(server.port());
  ASSERT_TRUE(unknown.connect_api(1));
  // None of these requests matches a segment, and they do not use one up: the client that connects
  // next still gets the IBM segment.
  unknown.send(req_details(unknown, 901, "ZZZZ"));
  unknown.send(req_depth(unknown, 10, true, "ZZZZ"));
  unknown.send(req_trades(unknown, "ZZZZ"));
  // A recorded symbol: its depth goes out; its details were not recorded, so none are made up;
  // another recorded symbol cannot share the connection that replays the first.
  TestClient known(server.port());
  ASSERT_TRUE(known.connect_api(2));
  known.send(req_details(known, 902, "IBM"));
  known.send(req_depth(known, 10, true, "IBM"));
  known.send(req_trades(known, "MSFT"));
  const std::vector<std::tuple<std::string, TestClient*, std::vector<std::pair<int, int>>, int,
                               std::optional<int>>>
      cases = {
          // name, client, errors (request id, code), depth rows, the details' end marker
          {"a symbol the recording lacks",
           &unknown,
           {{901, 200}, {kDepthReq, 200}, {kTradeReq, 200}},
           0,
           std::nullopt},
          {"a recorded symbol", &known, {{kTradeReq, 322}}, 1, 902},
      };
  for (const auto& [name, client, errors, rows, end] : cases) {
    std::vector<std::pair<int, int>> got_errors;
    int got_rows = 0;
    std::optional<int> got_end;
    for (const auto& m : messages(*client)) {
      // Errors with id -1 are notices about the connection and answer no request, so they are left
      // out.
      if (const auto* e = std::get_if<ErrorMessage>(&m); e && e->id != -1) {
        got_errors.emplace_back(e->id, e->code);
        if (e->code == 200) {
          EXPECT_EQ(e->text, kNoSecurityDefinition) << name;
        }
      }
      EXPECT_FALSE(std::holds_alternative<ibkr::wire::ContractData>(m)) << name;
      // The end marker without a ContractData before it says that there are no details, which is
      // how the IBM request ends here.
      if (const auto* d = std::get_if<ibkr::wire::ContractDataEnd>(&m)) got_end = d->req_id;
      got_rows += std::holds_alternative<ibkr::wire::MktDepthL2>(m);
    }
    EXPECT_THAT(got_errors, ::testing::UnorderedElementsAreArray(errors)) << name;
    EXPECT_EQ(got_rows, rows) << name;
    EXPECT_EQ(got_end, end) << name;
  }
}

TEST(ReplayRefusals, AHandshakeTheRecordingCannotAnswerIsClosedAndSaysWhy) {
  SegmentScript s;
  // The recorded frames are laid out for version 193. A live simulator can go down to the client's
  // maximum, but a replay cannot, because its bytes are already written.
  s.version = 193;
  const auto dir = fs::temp_directory_path() / ("ostrel-handshake-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const auto path = (dir / "v193.rec").string();
  std::ofstream(path, std::ios::binary) << recording_bytes({s});
  SimGwProcess simgw({"--port", "0", "--replay", path}, true);
  const auto port = simgw.port();
  ASSERT_NE(port, 0);
  {
    // A client that stops short of the recorded version would read its frames wrongly.
    TestClient old(port);
    // hello returns 0 when no version was agreed.
    EXPECT_EQ(old.hello(100, 176), 0);
    EXPECT_TRUE(old.wait_closed(2s));
  }
  // The process is stopped and waited for first, so its error output is complete when it is
  // searched.
  simgw.signal(SIGTERM);
  EXPECT_EQ(simgw.wait(), 0);
  EXPECT_THAT(
      simgw.errors(),
      HasSubstr("handshake refused: the client speaks versions 100 to 176, the recording 193"));
  fs::remove_all(dir);
}

TEST(ReplayRefusals, OnlyTheNoticesAfterTheRequestAreReplayed) {
  // Id -1 ties a notice to no request, so only its place in the recording decides whether it is
  // sent.
  const auto notice = [](int code, const char* text) {
    return payload_of(error_message(kVersion, -1, code, text));
  };
  SegmentScript s;
  s.before = {{0, notice(2119, "recorded before the request")}};
  s.frames = {{10, notice(2119, "recorded after the request")}, {20, depth_payload(kRecDepth, 0)}};
  Options o;
  o.replay = replay_of(recording_bytes({s}), 0.0);
  Server server(o);
  Subscribed c(server.port());
  std::vector<std::string> recorded;
  for (const auto& m : messages(c.client)) {
    const auto* e = std::get_if<ibkr::wire::ErrorMessage>(&m);
    // The server may send notices of its own with the same id; the prefix picks out the two from
    // the script.
    if (e && e->text.starts_with("recorded")) recorded.push_back(e->text);
  }
  EXPECT_THAT(recorded, ::testing::ElementsAre("recorded after the request"));
}

}  // namespace
}  // namespace ostrel::simgw::testing
