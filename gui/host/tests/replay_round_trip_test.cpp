#include "host_fixture.hpp"
#include "record/whole_file.hpp"
#include "simgw/replay.hpp"

#include <gmock/gmock.h>

#include <filesystem>
#include <map>
#include <thread>

namespace ostrel::gui::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Json = nlohmann::json;

// What a viewer ended with, feed by feed: the last book drawn and every print of the tape.
struct Seen {
  std::vector<Json> books;
  std::vector<std::vector<Json>> tapes;
};

Seen seen(const std::vector<RecordingShell::Event>& events) {
  std::map<std::uint64_t, std::size_t> index;
  Seen out;
  for (const auto& e : events) {
    if (e.feed == 0) continue;
    if (!index.contains(e.feed)) {
      index[e.feed] = out.books.size();
      out.books.emplace_back();
      out.tapes.emplace_back();
    }
    const auto i = index[e.feed];
    const Json p = e.payload();
    if (e.name == "depth-update") {
      // The statistics depend on how often the book was drawn, not on what it holds; pulled and
      // stacked liquidity on ten seconds of the wall clock, which a replay at full speed
      // compresses.
      Json bids = p["bids"];
      Json asks = p["asks"];
      for (Json* side : {&bids, &asks}) {
        for (auto& level : *side) level.erase("pull_stack");
      }
      out.books[i] = Json{{"bids", bids},              {"asks", asks},
                          {"best_bid", p["best_bid"]}, {"best_ask", p["best_ask"]},
                          {"spread", p["spread"]},     {"update_count", p["update_count"]},
                          {"resets", p["resets"]}};
    } else if (e.name == "trade-update") {
      out.tapes[i].push_back(p);
    }
  }
  return out;
}

// Per segment, the depth and trade frames with their request ids blanked (the client numbers its
// requests in whichever order its tasks send them).
std::vector<std::map<record::StreamKind, std::vector<std::string>>> wire(
    const record::Recording& rec) {
  std::vector<std::map<record::StreamKind, std::vector<std::string>>> out;
  for (const auto& seg : rec.segments) {
    auto& streams = out.emplace_back();
    std::map<int, record::StreamKind> kinds;
    for (const auto& s : seg.subscriptions) kinds[s.info.request_id] = s.info.kind;
    for (const auto& e : seg.events) {
      if (e.kind != record::Event::Kind::Frame) continue;
      const auto payload = rec.payload(e);
      const auto field = simgw::request_id_field(payload, seg.info.server_version);
      if (!field || !kinds.contains(field->id)) continue;
      const auto kind = kinds[field->id];
      if (kind == record::StreamKind::Details) continue;
      streams[kind].push_back(simgw::with_request_id(payload, field->field, 0));
    }
  }
  return out;
}

class ReplayRoundTrip : public HostFixture {
 protected:
  ReplayRoundTrip() {
    std::string pattern = (fs::temp_directory_path() / "ostrel-round-trip-XXXXXX").string();
    dir_ = mkdtemp(pattern.data());
  }
  ~ReplayRoundTrip() override { fs::remove_all(dir_); }

  // Waits until the gateway has sent more than `before` depth rows and then no more for a while,
  // long enough for the viewer to draw the book after them; returns the count.
  std::uint64_t wait_quiet(std::uint64_t before) {
    std::uint64_t last = before;
    for (int still = 0, rounds = 0; still < 4 && rounds < 200; ++rounds) {
      std::this_thread::sleep_for(100ms);
      const auto now = gateway_->stats().depth_messages_sent;
      still = now > before && now == last ? still + 1 : 0;
      last = now;
    }
    EXPECT_GT(last, before);
    return last;
  }

  fs::path dir_;
};

TEST_F(ReplayRoundTrip, ARecordedSessionReplaysIntoTheSameBookTapeAndWire) {
  // The live gateway: a burst of rows with resets, prints alongside, notices; it goes away once
  // (the viewer reconnects: a second segment) and at the end.
  simgw::Options live;
  live.burst = 300;
  live.reset_every = 90;
  live.trade_rate = 40;
  live.seed = 11;
  live.notices = {{2158, 0.2}, {1100, 0.4}, {1102, 0.6}};
  start_gateway(live);
  live.port = gateway_->port();
  auto args = args_for_gateway();
  const auto recorded = (dir_ / "live.rec").string();
  args.record = recorded;
  start_host(args);
  host_->auto_connect("AAPL");
  ASSERT_TRUE(wait_connected("AAPL"));
  const auto first = wait_quiet(0);
  gateway_->stop();
  gateway_->start(live);  // the same port: the viewer's reconnect finds it
  wait_quiet(first);
  std::this_thread::sleep_for(600ms);  // more prints
  gateway_->stop();
  invoke("disconnect");
  host_.reset();
  const Seen live_seen = seen(shell_.events());
  ASSERT_EQ(live_seen.books.size(), 2u);

  auto recording = record::read_recording(recorded);
  ASSERT_TRUE(recording) << recording.error().text;
  ASSERT_EQ(recording->segments.size(), 2u);
  const auto live_wire = wire(*recording);

  // The same viewer against the replay, as fast as it reads.
  simgw::Options replay;
  auto served = simgw::Replay::open_file(recorded, 0.0, std::nullopt, false);
  ASSERT_TRUE(served) << served.error();
  replay.replay = *served;
  gateway_ = std::make_unique<simgw::Server>(replay);
  RecordingShell replay_shell;
  auto replay_args = args_for_gateway();
  const auto replayed = (dir_ / "replay.rec").string();
  replay_args.record = replayed;
  {
    Host host(replay_args, replay_shell);
    host.auto_connect("AAPL");
    // Both segments: the first ends with the connection, the viewer comes back for the second.
    ASSERT_TRUE(replay_shell.wait_for(
        [&](const auto& events) { return seen(events).tapes.size() == 2; }, 20s));
    const std::size_t total = live_wire[0].at(record::StreamKind::Depth).size() +
                              live_wire[1].at(record::StreamKind::Depth).size();
    ASSERT_TRUE(gateway_->wait_for(
        [&](const auto& s) { return s.depth_messages_sent >= total; }, 20s));
    std::this_thread::sleep_for(400ms);
    std::promise<void> done;
    host.invoke("disconnect", "{}", [&](bool, std::string) { done.set_value(); });
    done.get_future().wait();
  }
  const Seen replay_seen = seen(replay_shell.events());
  ASSERT_EQ(replay_seen.books.size(), 2u);
  for (std::size_t f = 0; f < 2; ++f) {
    EXPECT_EQ(replay_seen.books[f], live_seen.books[f]) << "feed " << f;
    EXPECT_EQ(replay_seen.tapes[f], live_seen.tapes[f]) << "feed " << f;
    EXPECT_GT(live_seen.tapes[f].size(), 5u);
    EXPECT_GT(live_seen.books[f]["resets"], 0);
  }

  auto again = record::read_recording(replayed);
  ASSERT_TRUE(again) << again.error().text;
  EXPECT_EQ(wire(*again), live_wire);
}

}  // namespace
}  // namespace ostrel::gui::testing
