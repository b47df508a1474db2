#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace ostrel::config {

// The command-line options; never changed after start-up.
struct Args {
  std::optional<std::string> symbol;
  std::string host;
  std::uint16_t port = 0;
  std::int32_t client_id = 0;
  std::int32_t ibkr_rows = 0;
  std::uint64_t depth = 0;
  // --record FILE: every gateway frame of the run goes into this recording.
  std::optional<std::string> record;

  bool operator==(const Args&) const = default;
};

// The built-in defaults: no symbol, the compiled-in host, port 30401, client id 1100, 10 rows,
// depth 7.
Args default_args();

// A command line read: the options, and when it did not parse, why (and then the options are
// default_args() as a whole).
struct ParsedArgs {
  Args args;
  // "--port 74970 is out of range (0 to 65535)", "unexpected argument MSFT", ...
  std::optional<std::string> ignored;
};

// Parses argv (argv[0] is the program name). Any failure, including --help, prints nothing and
// yields default_args() as a whole, with the reason.
ParsedArgs parse_command_line(int argc, const char* const* argv);

// The options alone.
Args parse_args(int argc, const char* const* argv);

// The one line that says a command line was ignored, for standard error and the status line.
std::string ignored_line(const std::string& reason);

}  // namespace ostrel::config
