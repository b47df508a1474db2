/*
 * Checks the log line format and the setup that connects the gui() and ibkr() loggers to one sink.
 * The formatter is tested directly on built messages, and install() is tested with a string stream
 * as its sink or, for the default sink, in a forked child whose standard output is read through a
 * pipe. Sink and loggers are shared by the whole process, so a test that installs its own sink
 * ends by calling install() to put the default back.
 */
#include "logging/logging.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <spdlog/details/log_msg.h>
#include <spdlog/sinks/ostream_sink.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace ostrel::logging {
namespace {

using ::testing::ElementsAre;
using ::testing::MatchesRegex;

const std::string kStamp = "[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}\\.[0-9]{6}Z";
// One or more colour sequences in a row, since a colour change may be written as several codes.
const std::string kCode = "(\x1b\\[[0-9;]*m)+";

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Runs `body` in a forked child with NO_COLOR as given and returns what the child wrote to
// standard output. The child leaves with _exit, so only lines flushed as they were written
// arrive.
std::string child_stdout(std::optional<std::string> no_color, const std::function<void()>& body) {
  int fds[2];
  if (pipe(fds) != 0) return "pipe failed";
  const pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    // Makes the pipe the child's standard output, so a sink that writes there needs no change. The
    // environment is also altered in the child only, and before body() runs, so an install()
    // inside the body sees the new NO_COLOR.
    dup2(fds[1], 1);
    if (no_color) {
      setenv("NO_COLOR", no_color->c_str(), 1);
    } else {
      unsetenv("NO_COLOR");
    }
    body();
    _exit(0);
  }
  // The parent must drop its own write end, or read() would never report end of file and the loop
  // below would hang.
  close(fds[1]);
  std::string out;
  char buffer[4096];
  // Reads to the end before waiting: a child that filled the pipe would block, and waitpid would
  // then never return.
  for (ssize_t n; (n = read(fds[0], buffer, sizeof buffer)) > 0;) out.append(buffer, n);
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  return out;
}

TEST(LineFormatter, WritesUtcTimeLevelTargetAndMessage) {
  using namespace std::chrono;
  // A zone far from UTC shows that the stamp is not local time.
  const char* old_tz = std::getenv("TZ");
  // Copied because the setenv below may invalidate the pointer from getenv. The pointer itself is
  // later used only to tell an unset TZ from an empty one.
  const std::string saved_tz = old_tz ? old_tz : "";
  // Kathmandu is 5:45 ahead of UTC, so a stamp in local time would read 08:49:05 where 03:04:05 is
  // expected.
  setenv("TZ", "Asia/Kathmandu", 1);
  tzset();

  const auto time = time_point_cast<system_clock::duration>(
      sys_days{year{2026} / 1 / 2} + hours{3} + minutes{4} + seconds{5} + microseconds{123456});
  // Names are padded on the left to five characters, and critical shares the name ERROR.
  const std::vector<std::pair<spdlog::level::level_enum, std::string>> cases{
      {spdlog::level::trace, "TRACE"}, {spdlog::level::debug, "DEBUG"},
      {spdlog::level::info, " INFO"},  {spdlog::level::warn, " WARN"},
      {spdlog::level::err, "ERROR"},   {spdlog::level::critical, "ERROR"}};
  auto formatter = line_formatter();
  for (const auto& [level, text] : cases) {
    const spdlog::details::log_msg msg(time, {}, "ostrel_gui", level, "message");
    spdlog::memory_buf_t out;
    formatter->format(msg, out);
    EXPECT_EQ(fmt::to_string(out),
              "2026-01-02T03:04:05.123456Z " + text + " ostrel_gui: message\n");
    // The formatter also marks which part of the line a sink may colour: the five characters of
    // the padded level.
    EXPECT_EQ(msg.color_range_end - msg.color_range_start, 5u);
  }

  if (old_tz) {
    setenv("TZ", saved_tz.c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  tzset();
}

// Outside text may make a message of any size: the line is cut at 4096 bytes, on a character
// boundary, saying how much went.
TEST(LineFormatter, CutsAHugeMessageAndSaysSo) {
  auto formatter = line_formatter();
  std::string accented;
  for (int i = 0; i < 5000; ++i) accented += "\u00e9";
  // The limit applies to the message in bytes. 1048576 - 4096 leaves 1044480 cut. In the last case
  // the message is 1 + 5000 * 2 = 10001 bytes and byte 4096 is the first half of an accented
  // letter, so the cut moves back to 4095 and 5906 bytes go.
  const struct {
    std::string message;
    std::string kept;
  } cases[] = {
      {std::string(4096, 'a'), std::string(4096, 'a')},
      {std::string(1 << 20, 'a'), std::string(4096, 'a') + " ... (1044480 bytes cut)"},
      {"x" + accented, "x" + accented.substr(0, 4094) + " ... (5906 bytes cut)"},
  };
  for (const auto& c : cases) {
    const spdlog::details::log_msg msg({}, "ostrel::ibkr", spdlog::level::warn, c.message);
    spdlog::memory_buf_t out;
    formatter->format(msg, out);
    const std::string line = fmt::to_string(out);
    // 14 is the length of "ostrel::ibkr: ", so the comparison starts at the message.
    const auto start = line.find("ostrel::ibkr: ") + 14;
    EXPECT_EQ(line.substr(start), c.kept + "\n") << c.message.size();
  }
}

TEST(Logging, BothTargetsShareOneSinkAtFixedLevelInfo) {
  std::ostringstream text;
  ASSERT_TRUE(install(std::make_shared<spdlog::sinks::ostream_sink_mt>(text)));
  gui().trace("never");
  gui().debug("never");
  gui().info("starting desktop GUI");
  ibkr().warn("Notice {}", 2104);
  ibkr().error("IBKR error");
  gui().set_level(spdlog::level::info);
  EXPECT_THAT(lines_of(text.str()),
              ElementsAre(MatchesRegex(kStamp + "  INFO ostrel_gui: starting desktop GUI"),
                          MatchesRegex(kStamp + "  WARN ostrel::ibkr: Notice 2104"),
                          MatchesRegex(kStamp + " ERROR ostrel::ibkr: IBKR error")));
  EXPECT_FALSE(ibkr().should_log(spdlog::level::debug));
  // The installed sink refers to the local stream, so it must be replaced before text goes out of
  // scope.
  install();
}

TEST(Logging, ColourUnlessNoColorIsNonEmpty) {
  const auto run = [] {
    install();
    gui().info("hello");
    ibkr().error("bad");
    gui().debug("never");
  };
  const std::string plain = child_stdout("1", run);
  EXPECT_THAT(lines_of(plain), ElementsAre(MatchesRegex(kStamp + "  INFO ostrel_gui: hello"),
                                           MatchesRegex(kStamp + " ERROR ostrel::ibkr: bad")));

  // An unset variable and an empty one both leave colour on. The codes enclose just the level with
  // its padding, not the stamp or the message.
  for (const std::optional<std::string>& no_color :
       {std::optional<std::string>{}, std::optional<std::string>{""}}) {
    EXPECT_THAT(
        lines_of(child_stdout(no_color, run)),
        ElementsAre(MatchesRegex(kStamp + " " + kCode + " INFO" + kCode + " ostrel_gui: hello"),
                    MatchesRegex(kStamp + " " + kCode + "ERROR" + kCode + " ostrel::ibkr: bad")));
  }
}

TEST(Logging, ManyThreadsLogWhileSinkIsReinstalled) {
  std::ostringstream text;
  auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(text);
  ASSERT_TRUE(install(sink));
  // Being constexpr lets the product below initialise a std::size_t in braces, which would
  // otherwise be a narrowing error.
  constexpr int kThreads = 6;
  constexpr int kLines = 400;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < kLines; ++i) (t % 2 ? gui() : ibkr()).info("thread {} line {}", t, i);
    });
  }
  // Installs the same sink again and again while the threads log, so each line still ends up in
  // text. One lost or doubled during a swap would change the total of 6 * 400 = 2400.
  for (int i = 0; i < 200; ++i) install(sink);
  for (auto& thread : threads) thread.join();
  const auto lines = lines_of(text.str());
  EXPECT_EQ(lines.size(), std::size_t{kThreads * kLines});
  for (const auto& line : lines) {
    // The pattern has to match the whole line, so two lines mixed together would fail here even if
    // the count were right.
    ASSERT_THAT(line,
                MatchesRegex(kStamp + "  INFO ostrel(_gui|::ibkr): thread [0-9] line [0-9]+"));
  }
  install();
}

}  // namespace
}  // namespace ostrel::logging
