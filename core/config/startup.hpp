#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "config/args.hpp"

namespace ostrel::config {

// What the first half of start-up hands to the application assembly.
struct Startup {
  Args args;
  std::optional<std::string> symbol;
  std::uint64_t depth = 0;
  std::int32_t ibkr_rows = 0;
  // Set when the command line did not parse: the line that says so, for the status line too.
  std::optional<std::string> notice;
};

// Installs the loggers, reads the command line and logs the start line; a command line that did
// not parse is said on standard error, in one line. On a logger that cannot
// be installed it prints "Unable to install global subscriber" to standard error and yields
// nothing; the caller then exits with a failure status.
std::optional<Startup> start(int argc, char** argv);

}  // namespace ostrel::config
