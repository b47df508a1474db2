#include "logging/warn_limiter.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "logging/logging.hpp"
#include "testing/log_capture.hpp"

namespace ostrel::logging {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;

// A limiter on a clock the test moves by hand.
class WarnLimiterTest : public ::testing::Test {
 protected:
  WarnLimiter::Clock::time_point now_{};
  testing::LogCapture logs_;
  WarnLimiter limiter_{[this] { return now_; }};
};

TEST_F(WarnLimiterTest, FirstLineInFullThenOneCountedLinePerWindow) {
  auto reset = [this](int i) {
    limiter_.warn(ibkr(), "Depth error for IBM: [317] reset " + std::to_string(i));
  };
  reset(1);
  for (int i = 2; i <= 5; ++i) {
    now_ += 2s;  // 2, 4, 6, 8 s: within 10 s of the line written
    reset(i);
  }
  EXPECT_THAT(logs_.lines(), ElementsAre("WARN ostrel::ibkr: Depth error for IBM: [317] reset 1"));
  EXPECT_EQ(limiter_.pending(), 4u);

  now_ += 2s;  // 10 s
  reset(6);
  now_ += 9s;
  reset(7);
  now_ += 6s;  // 15 s after the last line
  reset(8);
  EXPECT_THAT(logs_.lines(),
              ElementsAre("WARN ostrel::ibkr: Depth error for IBM: [317] reset 1",
                          "WARN ostrel::ibkr: Depth error for IBM: [317] reset 6 ... and 4 more "
                          "in the last 10 s",
                          "WARN ostrel::ibkr: Depth error for IBM: [317] reset 8 ... and 1 more "
                          "in the last 15 s"));
  EXPECT_EQ(limiter_.pending(), 0u);
}

TEST_F(WarnLimiterTest, RareWarningsAreAlwaysLoggedInFullWithoutSummary) {
  for (int i = 0; i < 3; ++i) {
    limiter_.warn(gui(), "rare " + std::to_string(i));
    now_ += 30s;
  }
  EXPECT_THAT(logs_.lines(), ElementsAre("WARN ostrel_gui: rare 0", "WARN ostrel_gui: rare 1",
                                         "WARN ostrel_gui: rare 2"));
}

TEST_F(WarnLimiterTest, CountedLinesAreNeitherBuiltNorLost) {
  int built = 0;
  auto line = [&] {
    ++built;
    return "dropped print " + std::to_string(built);
  };
  limiter_.warn(ibkr(), line);
  now_ += 1s;
  limiter_.warn(ibkr(), line);
  now_ += 2s;
  limiter_.warn(ibkr(), line);
  EXPECT_EQ(built, 1);

  // What is still counted is reported at flush, and the next occurrence opens a new window.
  limiter_.flush();
  limiter_.flush();
  now_ += 1s;
  limiter_.warn(ibkr(), line);
  EXPECT_THAT(logs_.lines(),
              ElementsAre("WARN ostrel::ibkr: dropped print 1",
                          "WARN ostrel::ibkr: dropped print 1 ... and 2 more in the last 3 s",
                          "WARN ostrel::ibkr: dropped print 2"));
}

// Kinds a peer picks are told apart up to a bound, then share one limiter; lines go out at the
// set's level.
TEST_F(WarnLimiterTest, ASetLimitsEachKindAndBoundsTheKinds) {
  WarnLimiterSet set(spdlog::level::info, [this] { return now_; });
  for (int round = 0; round < 3; ++round) {
    for (int code : {2110, 1300}) {
      set.of(message_kind(-1, code)).warn(ibkr(), "notice " + std::to_string(code));
    }
  }
  EXPECT_THAT(logs_.lines(), ElementsAre("INFO ostrel::ibkr: notice 2110",
                                         "INFO ostrel::ibkr: notice 1300"));
  logs_.clear();
  // A flush writes the count of every kind.
  set.flush();
  EXPECT_THAT(logs_.lines(), UnorderedElementsAre(
                                 "INFO ostrel::ibkr: notice 2110 ... and 2 more in the last 1 s",
                                 "INFO ostrel::ibkr: notice 1300 ... and 2 more in the last 1 s"));
  logs_.clear();
  // A request id and a code together make the kind.
  EXPECT_NE(&set.of(message_kind(7, 2110)), &set.of(message_kind(-1, 2110)));
  // A peer inventing kinds gets the first ones apart, then one shared limiter.
  for (int id = 0; id < 1000; ++id) {
    set.of(message_kind(id, 9999)).warn(ibkr(), "unknown request " + std::to_string(id));
  }
  EXPECT_EQ(logs_.lines().size(), WarnLimiterSet::kMaxKinds - 3 + 1);
  EXPECT_EQ(&set.of(message_kind(5000, 1)), &set.of(message_kind(6000, 2)));
}

TEST(WarnLimiter, ReportsWhatIsStillCountedWhenItGoes) {
  testing::LogCapture logs;
  {
    WarnLimiter limiter;
    limiter.warn(ibkr(), "first");
    limiter.warn(ibkr(), "second");
  }
  EXPECT_THAT(logs.lines(), ElementsAre("WARN ostrel::ibkr: first",
                                        "WARN ostrel::ibkr: first ... and 1 more in the last 1 s"));
  logs.clear();
  { WarnLimiter quiet; }
  EXPECT_THAT(logs.lines(), IsEmpty());
}

// Many threads at once within one window: one full line, every other occurrence counted once.
TEST(WarnLimiter, CountsEveryOccurrenceFromManyThreads) {
  testing::LogCapture logs;
  std::atomic<WarnLimiter::Clock::rep> ticks{0};
  WarnLimiter limiter(
      [&] { return WarnLimiter::Clock::time_point(WarnLimiter::Clock::duration(ticks.load())); });
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 1000; ++i) limiter.warn(gui(), "busy");
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(logs.lines().size(), 1u);
  EXPECT_EQ(limiter.pending(), 3999u);
  ticks = std::chrono::duration_cast<WarnLimiter::Clock::duration>(10s).count();
  limiter.warn(gui(), "busy");
  EXPECT_THAT(logs.lines(),
              ElementsAre("WARN ostrel_gui: busy",
                          "WARN ostrel_gui: busy ... and 3999 more in the last 10 s"));
}

}  // namespace
}  // namespace ostrel::logging
