#pragma once

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

// The ostrel-simgw executable run as a child process, its first stdout line read with a deadline.
namespace ostrel::simgw::testing {

class SimGwProcess {
 public:
  // With `capture_errors`, stderr is kept for errors(); otherwise it goes where the test's goes.
  explicit SimGwProcess(std::vector<std::string> args, bool capture_errors = false) {
    // Everything the child needs is built before the fork: it may only exec.
    std::string exe = OSTREL_SIMGW_EXE;
    std::vector<char*> argv{exe.data()};
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    int out[2];
    if (::pipe(out) != 0) return;
    int err[2] = {-1, -1};
    if (capture_errors && ::pipe(err) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(out[1], STDOUT_FILENO);
      ::close(out[0]);
      ::close(out[1]);
      if (err[1] >= 0) {
        ::dup2(err[1], STDERR_FILENO);
        ::close(err[0]);
        ::close(err[1]);
      }
      ::execv(exe.c_str(), argv.data());
      ::_exit(127);
    }
    ::close(out[1]);
    out_ = out[0];
    if (err[1] >= 0) {
      ::close(err[1]);
      err_ = err[0];
    }
  }
  ~SimGwProcess() {
    if (pid_ > 0 && !reaped_) {
      ::kill(pid_, SIGKILL);
      wait();
    }
    if (out_ >= 0) ::close(out_);
    if (err_ >= 0) ::close(err_);
  }
  SimGwProcess(const SimGwProcess&) = delete;
  SimGwProcess& operator=(const SimGwProcess&) = delete;

  // The first line on stdout; nullopt when none came in time.
  std::optional<std::string> first_line(std::chrono::milliseconds timeout) {
    std::string line;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      pollfd p{out_, POLLIN, 0};
      if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) {
        return std::nullopt;
      }
      char c;
      if (::read(out_, &c, 1) != 1) return std::nullopt;
      if (c == '\n') return line;
      line.push_back(c);
    }
  }

  // The port of a "listening on 127.0.0.1:PORT" first line; 0 when it was something else.
  std::uint16_t port(std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    const auto line = first_line(timeout);
    const std::string prefix = "listening on 127.0.0.1:";
    if (!line || line->rfind(prefix, 0) != 0) return 0;
    return static_cast<std::uint16_t>(std::stoi(line->substr(prefix.size())));
  }

  void signal(int sig) { ::kill(pid_, sig); }

  // Everything written on stderr, once the process has ended (after wait()).
  std::string errors() {
    std::string text;
    char buf[4096];
    for (ssize_t n; err_ >= 0 && (n = ::read(err_, buf, sizeof buf)) > 0;) text.append(buf, n);
    return text;
  }

  // The exit status, or -signal for a killed process.
  int wait() {
    int status = 0;
    ::waitpid(pid_, &status, 0);
    reaped_ = true;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
  }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
  int err_ = -1;
  bool reaped_ = false;
};

}  // namespace ostrel::simgw::testing
