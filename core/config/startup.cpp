#include "config/startup.hpp"

#include <cstdio>

#include "config/logging.hpp"

namespace ostrel::config {

std::optional<Startup> start(int argc, char** argv) {
  if (!logging::install()) {
    std::fputs("Unable to install global subscriber\n", stderr);
    return std::nullopt;
  }
  Startup startup;
  startup.args = parse_args(argc, argv);
  startup.symbol = startup.args.symbol;
  startup.depth = startup.args.depth;
  startup.ibkr_rows = startup.args.ibkr_rows;
  logging::gui().info("starting desktop GUI");
  return startup;
}

}  // namespace ostrel::config
