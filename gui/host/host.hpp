#pragma once

#include "config/args.hpp"
#include "shell_interface.hpp"

#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace ostrel::gui {

// The desktop host without its window: the task runtime, the shared state and the page commands.
//
// The host's tasks share the runtime's one thread: a row then crosses the reader, the relay and
// the publisher as posts on the thread that read it, not as a wake-up of another thread per hop,
// which costs several times the work itself when rows come a few at a time; and the state they
// share needs no locks. Nothing in the host blocks that thread. The calls below come from the
// window's thread: each only posts its work onto the runtime.
class Host {
 public:
  Host(config::Args args, Shell& shell);
  ~Host();
  Host(const Host&) = delete;
  Host& operator=(const Host&) = delete;

  // Runs the named command with a JSON object of arguments as a task of its own; reply is called
  // exactly once, from any thread.
  void invoke(std::string command, std::string args_json, CommandReply reply);

  // A line the status shows until the first connect (a command line that was ignored); call it
  // before any command, so that it is in place when they run.
  void show_notice(std::string text);

  // Trims and upper-cases the symbol and, when something is left, connects to it in the background.
  void auto_connect(const std::optional<std::string>& symbol);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace ostrel::gui
