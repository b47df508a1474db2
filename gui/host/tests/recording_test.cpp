/*
 * Follows a recording from the host's arguments to the file and to the page. With a usable path
 * the state and the statuses report it as active, and the file read back after the host's end
 * holds the segment, its subscriptions and its events. With an unusable path the state's recording
 * is null and the reason goes to the log. A recorder that fails later reports through its
 * listener, which the last test connects to the shell without a host.
 */
#include "recording.hpp"

#include "host_fixture.hpp"
#include "record/recording.hpp"

#include <asio/system_executor.hpp>
#include <fcntl.h>
#include <gmock/gmock.h>

#include <algorithm>

#include <cstdlib>
#include <filesystem>

namespace ostrel::gui::testing {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using Json = nlohmann::json;

class Recording : public HostFixture {
 protected:
  // The directory name is made unique by mkdtemp, which writes into the pattern's own buffer; that
  // is why data() of a non-const string is passed.
  Recording() {
    std::string pattern = (fs::temp_directory_path() / "ostrel-host-rec-XXXXXX").string();
    dir_ = mkdtemp(pattern.data());
  }
  ~Recording() override { fs::remove_all(dir_); }

  fs::path dir_;
};

TEST_F(Recording, TheStateAndEveryStatusSayThatTheRunIsRecorded) {
  start_gateway();
  auto args = args_for_gateway();
  const auto file = (dir_ / "run.rec").string();
  args.record = file;
  start_host(args);
  // The final brace belongs to the enclosing status, not to the recording. The get_state check
  // removes it with substr, because there the tape comes next.
  const std::string recording =
      R"("recording":{"file":")" + file + R"(","active":true,"frames_lost":false,"error":null}})";
  EXPECT_THAT(invoke("get_state").text,
              ::testing::EndsWith(R"("tape_end":null,)" + recording.substr(0, recording.size() - 1) +
                                  R"(,"tape":[]})"));

  host_->auto_connect("AAPL");
  ASSERT_TRUE(wait_connected("AAPL"));
  // Rows the book has taken were read, and so recorded.
  ASSERT_TRUE(shell_.wait_for([](const auto& events) {
    // Passing 20 updates here is what lets the test demand more than 20 events of the file at the
    // end.
    return std::any_of(events.begin(), events.end(), [](const auto& e) {
      return e.name == "depth-update" && e.payload()["update_count"].template get<int>() > 20;
    });
  }));
  for (const auto& e : shell_.events()) {
    if (e.name != "connection-status") continue;
    EXPECT_THAT(e.json, ::testing::EndsWith(R"("attempt":null,)" + recording));
  }
  invoke("disconnect");
  ASSERT_TRUE(gateway_connections_closed());
  host_.reset();  // closes the file

  auto rec = record::read_recording(file);
  ASSERT_TRUE(rec) << rec.error().text;
  ASSERT_EQ(rec->segments.size(), 1u);
  const auto& seg = rec->segments[0];
  EXPECT_EQ(seg.info.server_version, 193);
  EXPECT_EQ(seg.info.client_id, 7);
  // Collected as pairs so that the three requests can be compared without regard to the order in
  // which they were sent.
  std::vector<std::pair<record::StreamKind, std::string>> asked;
  for (const auto& s : seg.subscriptions) asked.emplace_back(s.info.kind, s.info.symbol);
  EXPECT_THAT(asked, ::testing::UnorderedElementsAre(
                         std::pair{record::StreamKind::Details, std::string("AAPL")},
                         std::pair{record::StreamKind::Depth, std::string("AAPL")},
                         std::pair{record::StreamKind::Trades, std::string("AAPL")}));
  for (const auto& s : seg.subscriptions) {
    if (s.info.kind == record::StreamKind::Depth) {
      EXPECT_EQ(s.info.rows, 35);
    }
  }
  EXPECT_GT(seg.events.size(), 20u);
}

TEST_F(Recording, APathThatCannotBeWrittenIsAnErrorAndTheViewerGoesOn) {
  start_gateway();
  auto args = args_for_gateway();
  args.record = (dir_ / "no-such-dir" / "run.rec").string();
  start_host(args);
  // No recorder means null here, not an object with active false; the log line below is where this
  // test looks for the reason.
  EXPECT_TRUE(state()["recording"].is_null());
  host_->auto_connect("AAPL");
  ASSERT_TRUE(wait_connected("AAPL"));
  const auto lines = logs_.lines();
  EXPECT_THAT(lines, ::testing::Contains(HasSubstr(
                         "ERROR ostrel_gui: cannot record to " + *args.record +
                         ": No such file or directory; the viewer goes on without recording")));
}

TEST_F(Recording, AStopOfTheRecordingReachesThePageAsItsOwnEvent) {
  AppState state(asio::system_executor(), config::default_args());
  AppHandle app{&shell_, asio::system_executor()};
  // Opening /dev/full succeeds and only writing fails, so the recorder starts as active and stops
  // on its first write.
  const int full = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
  ASSERT_GE(full, 0);
  state.recorder = std::make_shared<record::Recorder>(full, "/dev/full", record::Recorder::Options{});
  state.recorder->set_listener(
      [app](const record::RecorderStatus& s) { app.emit("recording-status", to_json(s)); });
  const auto seg = state.recorder->begin_segment(193, "x", 1);
  record::FrameBatch batch;
  batch.add("4");
  state.recorder->append(seg, batch);
  // Forces the write, and with it the failure, before the shell's events are counted; there is no
  // wait after it.
  state.recorder->flush();
  ASSERT_EQ(shell_.events().size(), 1u);
  EXPECT_EQ(shell_.events()[0].name, "recording-status");
  EXPECT_EQ(shell_.events()[0].json,
            R"({"file":"/dev/full","active":false,"frames_lost":false,)"
            R"("error":"cannot write: No space left on device"})");
}

}  // namespace
}  // namespace ostrel::gui::testing
