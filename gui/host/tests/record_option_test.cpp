/*
 * Runs a host with a recording path in its arguments against the test gateway, and checks what the
 * page is told, what the log says and what the file holds when read back. The gateway's frames
 * pass through the host's feed into the recorder, while the shell keeps the events meant for the
 * page. A recording is read back only after host_ is reset, since that closes the file. The last
 * test uses no host: it drives a Recorder directly on a descriptor whose writes fail.
 */
#include "record_option.hpp"

#include <fcntl.h>
#include <gmock/gmock.h>

#include <algorithm>
#include <asio/system_executor.hpp>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "host_fixture.hpp"
#include "record/whole_file.hpp"

namespace ostrel::gui::testing {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using Json = nlohmann::json;

class Recording : public HostFixture {
 protected:
  // mkdtemp replaces the X's in place, so the pattern must be a writable string; dir_ copies the
  // result before the pattern goes out of scope.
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
  // Ends with two braces: the first closes the recording, the second the status around it. In
  // get_state the tape follows the recording, so that check cuts the last brace off and puts the
  // tape field and its own brace there.
  const std::string recording =
      R"("recording":{"file":")" + file + R"(","active":true,"frames_lost":0,"error":null}})";
  EXPECT_THAT(invoke("get_state").text,
              ::testing::EndsWith(R"("tape_end":null,)" + recording.substr(0, recording.size() - 1) +
                                  R"(,"tape":[]})"));

  host_->auto_connect("AAPL");
  ASSERT_TRUE(wait_connected("AAPL"));
  // Rows the book has taken were read, and so recorded.
  ASSERT_TRUE(shell_.wait_for([](const auto& events) {
    return std::any_of(events.begin(), events.end(), [](const auto& e) {
      return e.name == "depth-update" && e.payload()["update_count"].template get<int>() > 20;
    });
  }));
  for (const auto& e : shell_.events()) {
    if (e.name != "connection-status") continue;
    EXPECT_THAT(e.json, ::testing::EndsWith(R"("attempt":null,)" + recording));
  }
  // The feed is stopped and the gateway has seen its connections close before the host goes, so no
  // task still holds the recorder when the file is read.
  invoke("disconnect");
  ASSERT_TRUE(gateway_connections_closed());
  host_.reset();  // closes the file

  auto rec = record::read_recording(file);
  ASSERT_TRUE(rec) << rec.error().text;
  // One unbroken connection makes one segment; a reconnect would have begun a second.
  ASSERT_EQ(rec->segments.size(), 1u);
  const auto& seg = rec->segments[0];
  EXPECT_EQ(seg.info.server_version, 193);
  EXPECT_EQ(seg.info.client_id, 7);
  std::vector<std::pair<record::StreamKind, std::string>> asked;
  for (const auto& s : seg.subscriptions) asked.emplace_back(s.info.kind, s.info.symbol);
  // The requests may go out in any order, so only the set of kind and symbol is compared.
  EXPECT_THAT(asked, ::testing::UnorderedElementsAre(
                         std::pair{record::StreamKind::Details, std::string("AAPL")},
                         std::pair{record::StreamKind::Depth, std::string("AAPL")},
                         std::pair{record::StreamKind::Trades, std::string("AAPL")}));
  for (const auto& s : seg.subscriptions) {
    if (s.info.kind == record::StreamKind::Depth) {
      EXPECT_EQ(s.info.rows, 35);
    }
  }
  // The wait above let at least 21 updates into the book, so a shorter list of events would mean
  // that frames are missing from the file.
  EXPECT_GT(seg.events.size(), 20u);
}

TEST_F(Recording, ARecordingThatCannotStartIsAnErrorThePageSeesAndTheViewerGoesOn) {
  start_gateway();
  const auto existing = (dir_ / "kept.rec").string();
  { std::ofstream(existing) << "keep me"; }
  struct Case {
    std::string path;
    std::string why;
  };
  const std::vector<Case> cases = {
      {existing, "the file exists (a recording is never overwritten)"},
      {(dir_ / "no-such-dir" / "run.rec").string(), "No such file or directory"},
      // Not writable even for root.
      {"/sys/ostrel-test.rec", "Permission denied"},
  };
  for (const auto& c : cases) {
    // The shell outlives each host, so the events of the previous case must go: their statuses
    // name another path. The log is not cleared, but each message it is searched for contains the
    // case's own path.
    shell_.clear();
    auto args = args_for_gateway();
    args.record = c.path;
    start_host(args);
    // The same text is expected in the state, in the statuses and in the log. The last case gives
    // "cannot record to /sys/ostrel-test.rec: Permission denied".
    const std::string error = "cannot record to " + c.path + ": " + c.why;
    const Json refused = {
        {"file", c.path}, {"active", false}, {"frames_lost", 0}, {"error", error}};
    // The page's first look at the host says so.
    EXPECT_EQ(state()["recording"], refused) << c.path;
    host_->auto_connect("AAPL");
    ASSERT_TRUE(wait_connected("AAPL")) << c.path;
    for (const auto& e : shell_.events()) {
      if (e.name == "connection-status") {
        EXPECT_EQ(e.payload()["recording"], refused) << c.path;
      }
    }
    EXPECT_THAT(logs_.lines(),
                ::testing::Contains(HasSubstr("ERROR ostrel_gui: " + error +
                                              "; the viewer goes on without recording")));
    // A feed left running would be reported by the leak checker: stopped as the tests do.
    invoke("disconnect");
    host_.reset();
  }
  // Finding exactly the old text shows that the refused start neither truncated the file nor wrote
  // to it.
  std::ifstream kept(existing);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(kept), {}), "keep me");
}

TEST_F(Recording, AHostThatEndsWhileItsFeedRunsLeavesTheFileWhole) {
#if defined(__SANITIZE_ADDRESS__)
  // The window's end leaves the feed's tasks suspended on one another when the runtime stops
  // (the process ends right after): LeakSanitizer would report them at the test's exit.
  GTEST_SKIP() << "ends a host with its feed running, which the leak checker reports";
#endif
  start_gateway();
  auto args = args_for_gateway();
  const auto file = (dir_ / "run.rec").string();
  args.record = file;
  start_host(args);
  host_->auto_connect("AAPL");
  ASSERT_TRUE(wait_connected("AAPL"));
  ASSERT_TRUE(shell_.wait_for([](const auto& events) {
    return std::any_of(events.begin(), events.end(), [](const auto& e) {
      return e.name == "depth-update" && e.payload()["update_count"].template get<int>() > 20;
    });
  }));
  // As the window's end does: no disconnect first, the feed's tasks still hold the recorder.
  host_.reset();
  // The log is checked right after the reset, without a wait: the file must be closed by the
  // host's end itself, not whenever the last holder of the recorder lets go.
  EXPECT_THAT(logs_.lines(), ::testing::Contains(HasSubstr("Recording to " + file + " closed")));
  auto rec = record::read_recording(file);
  ASSERT_TRUE(rec) << rec.error().text;
  EXPECT_FALSE(rec->cut_off);
  ASSERT_EQ(rec->segments.size(), 1u);
  EXPECT_GT(rec->segments[0].events.size(), 20u);
}

TEST_F(Recording, AStopOfTheRecordingReachesThePageAsItsOwnEvent) {
  AppState state(asio::system_executor(), config::default_args());
  AppHandle app{&shell_, asio::system_executor()};
  // /dev/full opens normally but fails writes with "No space left on device", which gives a
  // disk-full error without filling a disk.
  const int full = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
  ASSERT_GE(full, 0);
  state.recorder =
      std::make_shared<record::Recorder>(full, "/dev/full", record::Recorder::Options{});
  state.recorder->set_listener(
      [app](const record::RecorderStatus& s) { app.emit("recording-status", to_json(s)); });
  const auto seg = state.recorder->begin_segment(193, "x", 1);
  record::FrameBatch batch;
  batch.add("4");
  state.recorder->append(seg, batch);
  // The event is checked without waiting, so the failed write must have reached the listener by
  // the time flush returns. Exactly one event is expected for the whole sequence.
  state.recorder->flush();
  ASSERT_EQ(shell_.events().size(), 1u);
  EXPECT_EQ(shell_.events()[0].name, "recording-status");
  EXPECT_EQ(shell_.events()[0].json, R"({"file":"/dev/full","active":false,"frames_lost":0,)"
                                     R"("error":"cannot write: No space left on device"})");
}

}  // namespace
}  // namespace ostrel::gui::testing
