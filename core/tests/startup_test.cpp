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

  const auto fallback = start_with({"ostrel", "ABAT", "--port", "70000"});
  ASSERT_TRUE(fallback.has_value());
  EXPECT_EQ(fallback->args, default_args());
  EXPECT_EQ(fallback->symbol, std::nullopt);
  EXPECT_EQ(fallback->depth, 7u);
}

TEST(Startup, LogsTheStartLineOnStandardOutput) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  const pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    dup2(fds[1], 1);
    setenv("NO_COLOR", "1", 1);
    _exit(start_with({"ostrel"}) ? 0 : 1);
  }
  close(fds[1]);
  std::string out;
  char buffer[1024];
  for (ssize_t n; (n = read(fds[0], buffer, sizeof buffer)) > 0;) out.append(buffer, n);
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_THAT(out, ::testing::MatchesRegex("[0-9T:.-]+Z  INFO ostrel_gui: starting desktop GUI\n"));
}

}  // namespace
}  // namespace ostrel::config
