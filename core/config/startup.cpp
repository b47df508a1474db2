/*
 * Runs the first steps of start-up in order: loggers, command line, then the start line in the
 * log, with the result gathered in a Startup.
 */
#include "config/startup.hpp"

#include <cstdio>
#include <utility>

#include "logging/logging.hpp"

namespace ostrel::config {

std::optional<Startup> start(int argc, char** argv) {
  if (!logging::install()) {
    std::fputs("Unable to install global subscriber\n", stderr);
    return std::nullopt;
  }
  Startup startup;
  ParsedArgs parsed = parse_command_line(argc, argv);
  startup.args = std::move(parsed.args);
  // A refused command line does not stop the start: args then holds the defaults.
  if (parsed.ignored) {
    startup.notice = ignored_line(*parsed.ignored);
    std::fprintf(stderr, "%s\n", startup.notice->c_str());
  }
  startup.symbol = startup.args.symbol;
  startup.depth = startup.args.depth;
  startup.ibkr_rows = startup.args.ibkr_rows;
  logging::gui().info("starting desktop GUI");
  return startup;
}

}  // namespace ostrel::config
