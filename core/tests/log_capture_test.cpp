/*
 * Checks that a LogCapture collects what the ibkr() and gui() loggers write, as level, target and
 * message. The newest capture receives the lines, and several threads may log into it at once.
 */
#include "testing/log_capture.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace ostrel::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

TEST(LogCapture, RecordsLevelTargetAndMessageWithoutTime) {
  LogCapture capture;
  logging::ibkr().info("Connected to IBKR at {}:{}", "127.0.0.1", 4002);
  // Debug is below the info level, so this line must be missing from the list.
  logging::gui().debug("not recorded");
  logging::gui().warn("Depth channel closed");
  logging::ibkr().error("IBKR error 317");
  EXPECT_THAT(capture.lines(), ElementsAre("INFO ostrel::ibkr: Connected to IBKR at 127.0.0.1:4002",
                                           "WARN ostrel_gui: Depth channel closed",
                                           "ERROR ostrel::ibkr: IBKR error 317"));
  capture.clear();
  EXPECT_THAT(capture.lines(), IsEmpty());
}

TEST(LogCapture, LaterCaptureReplacesEarlierOne) {
  LogCapture first;
  logging::gui().info("one");
  {
    LogCapture second;
    logging::gui().info("two");
    EXPECT_THAT(second.lines(), ElementsAre("INFO ostrel_gui: two"));
  }
  // The first capture keeps its own line but gets none written after the second took over.
  EXPECT_THAT(first.lines(), ElementsAre("INFO ostrel_gui: one"));
}

TEST(LogCapture, CollectsLinesFromManyThreads) {
  LogCapture capture;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([] {
      for (int i = 0; i < 250; ++i) logging::ibkr().info("line {}", i);
    });
  }
  for (auto& thread : threads) thread.join();
  // 4 threads times 250 lines. Their order varies between runs, so only the count is checked,
  // after every thread has been joined.
  EXPECT_EQ(capture.lines().size(), 1000u);
}

}  // namespace
}  // namespace ostrel::testing
