/*
 * Checks what start makes of a command line, from two sides. The returned Startup is inspected in
 * this process for parsed values, the fallback to defaults and the notice. Output is caught by
 * running the same helper in a forked child whose descriptors 1 and 2 lead into pipes, which the
 * parent reads to the end before it collects the exit status.
 */
#include "config/startup.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace ostrel::config {
namespace {

// args is held by value because argv points into its strings, which must stay alive and writable
// until start returns. The closing null is not counted in argc.
std::optional<Startup> start_with(std::vector<std::string> args) {
  std::vector<char*> argv;
  for (std::string& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  return start(static_cast<int>(args.size()), argv.data());
}

TEST(Startup, HandsOverParsedArgsAndTheirCopies) {
  const auto startup = start_with({"ostrel", "ABAT", "--depth", "3", "--ibkr-rows", "25"});
  ASSERT_TRUE(startup.has_value());
  EXPECT_EQ(startup->args.symbol, "ABAT");
  EXPECT_EQ(startup->symbol, "ABAT");
  EXPECT_EQ(startup->depth, 3u);
  EXPECT_EQ(startup->ibkr_rows, 25);
  EXPECT_EQ(startup->args.port, 30401);

  // One bad value discards the whole line: ABAT is gone too, and args equal the defaults.
  const auto fallback = start_with({"ostrel", "ABAT", "--port", "70000"});
  ASSERT_TRUE(fallback.has_value());
  EXPECT_EQ(fallback->args, default_args());
  EXPECT_EQ(fallback->symbol, std::nullopt);
  EXPECT_EQ(fallback->depth, 7u);
  EXPECT_EQ(fallback->notice,
            "Command line ignored: --port 70000 is out of range (0 to 65535); started with the "
            "defaults");
  EXPECT_EQ(startup->notice, std::nullopt);
}

// What start-up writes to standard output and standard error for a command line.
struct Written {
  std::string out;
  std::string err;
};

Written written_by_start(std::vector<std::string> args) {
  int out_fds[2];
  int err_fds[2];
  if (pipe(out_fds) != 0 || pipe(err_fds) != 0) return {};
  const pid_t pid = fork();
  if (pid == 0) {
    close(out_fds[0]);
    close(err_fds[0]);
    dup2(out_fds[1], 1);
    dup2(err_fds[1], 2);
    setenv("NO_COLOR", "1", 1);
    // _exit skips the exit handlers and stdio buffers inherited through fork, which could
    // otherwise add the parent's text to the pipes.
    _exit(start_with(std::move(args)) ? 0 : 1);
  }
  // While the parent holds a write end, read never reports end of file and drain would hang.
  close(out_fds[1]);
  close(err_fds[1]);
  auto drain = [](int fd) {
    std::string text;
    char buffer[1024];
    for (ssize_t n; (n = read(fd, buffer, sizeof buffer)) > 0;) text.append(buffer, n);
    close(fd);
    return text;
  };
  // Both are short: one pipe cannot fill while the other is read.
  Written w{drain(out_fds[0]), drain(err_fds[0])};
  int status = 0;
  waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  return w;
}

TEST(Startup, LogsTheStartLineOnStandardOutput) {
  const Written w = written_by_start({"ostrel"});
  EXPECT_THAT(w.out,
              ::testing::MatchesRegex("[0-9T:.-]+Z  INFO ostrel_gui: starting desktop GUI\n"));
  EXPECT_EQ(w.err, "");
}

TEST(Startup, SaysOnStandardErrorThatACommandLineWasIgnored) {
  const Written w = written_by_start({"ostrel", "MSFT", "--port", "74970"});
  EXPECT_EQ(w.err,
            "Command line ignored: --port 74970 is out of range (0 to 65535); started with the "
            "defaults\n");
  EXPECT_THAT(w.out,
              ::testing::MatchesRegex("[0-9T:.-]+Z  INFO ostrel_gui: starting desktop GUI\n"));
}

}  // namespace
}  // namespace ostrel::config
