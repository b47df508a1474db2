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

// Parses argv (argv[0] is the program name). Any failure, including --help, prints nothing and
// yields default_args() as a whole.
Args parse_args(int argc, const char* const* argv);

}  // namespace ostrel::config
