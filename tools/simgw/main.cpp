#include <fmt/format.h>

#include <CLI/CLI.hpp>
#include <csignal>
#include <cstdio>
#include <optional>
#include <system_error>

#include "simgw/options.hpp"
#include "simgw/server.hpp"

int main(int argc, char** argv) {
  using ostrel::simgw::Options;
  Options opts;
  opts.port = 30401;

  CLI::App app{
      "ostrel-simgw: a simulated TWS / IB Gateway on 127.0.0.1 for the viewer's demos, tests and "
      "benchmarks.\nThe first line on stdout is \"listening on 127.0.0.1:PORT\"; nothing else is "
      "written there.\nContract details: NOSUCH gets error 200, MULTI two records, EMPTY only the "
      "end marker."};
  app.option_defaults()->always_capture_default();
  app.add_option("--port", opts.port, "TCP port on 127.0.0.1; 0 picks a free one");
  app.add_option("--server-version", opts.server_version,
                 "server version to answer with (lower if the client's maximum is lower)")
      ->check(CLI::Range(100, 193));
  app.add_option("--seed", opts.seed, "seed of the simulated market");
  app.add_option("--rate", opts.rate,
                 "depth messages per second per subscription after the opening book; 0 = quiet")
      ->check(CLI::NonNegativeNumber);
  app.add_option("--trade-rate", opts.trade_rate, "trade prints per second per subscription")
      ->check(CLI::NonNegativeNumber);
  app.add_option("--burst", opts.burst,
                 "send N depth messages per subscription as fast as the socket takes them, then "
                 "one row (an update of the deepest ask) priced 999999 as an end marker, then "
                 "nothing more; 0 = off");
  app.add_option("--taken", opts.taken,
                 "comma-separated client ids refused with error 326 as if already in use")
      ->delimiter(',');
  app.add_flag("--close-in-handshake", opts.close_in_handshake,
               "read the client's hello, then close the socket without answering");
  app.add_flag("--silent", opts.silent, "accept connections and read, but never answer");
  app.add_flag("--contract-error", opts.contract_error,
               "answer every contract-details request with error 200");
  app.add_flag("--contract-empty", opts.contract_empty,
               "answer every contract-details request with only the end marker");
  app.add_flag("--contract-silent", opts.contract_silent, "never answer contract-details requests");
  app.add_option("--depth-error", opts.depth_error,
                 "answer every depth request with this error code (309, 354, 10092) and no rows; "
                 "0 = off");
  app.add_option("--reset-every", opts.reset_every,
                 "after every N depth rows of a subscription, error 317 and the whole book again "
                 "as inserts; 0 = off");
  app.add_option("--end-after", opts.end_after,
                 "close the connection after N depth rows on it; 0 = off");
  app.add_option("--garbage-after", opts.garbage_after,
                 "after the Nth depth row on a connection, one malformed depth frame (position "
                 "\"x1\"), then carry on; 0 = off");
  app.add_option("--oversize-after", opts.oversize_after,
                 "after the Nth depth row on a connection, a frame header announcing 32 MiB, then "
                 "nothing more; 0 = off");
  app.add_flag("--stall", opts.stall,
               "stop reading a client's socket once its first depth request is served (streams "
               "go on, cancels are never seen)");
  app.add_flag("-v,--verbose", opts.verbose, "log connection events on stderr");
  CLI11_PARSE(app, argc, argv);

  // Signals are taken by sigwait below; the server's thread inherits the blocked mask.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  std::signal(SIGPIPE, SIG_IGN);

  std::optional<ostrel::simgw::Server> server;
  try {
    server.emplace(opts);
  } catch (const std::system_error& e) {
    fmt::print(stderr, "ostrel-simgw: cannot listen on 127.0.0.1:{}: {}\n", opts.port,
               e.code().message());
    return 2;
  }
  fmt::print("listening on 127.0.0.1:{}\n", server->port());
  std::fflush(stdout);

  int signal = 0;
  sigwait(&signals, &signal);
  server->stop();
  return 0;
}
