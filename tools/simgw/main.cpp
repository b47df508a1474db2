/*
 * Turns the command line into the options of a simulated gateway, starts the server and keeps it
 * up until a signal arrives. Option checks run during parsing, so the code after it can
 * dereference parse results without testing them again. A recording, if given, is opened next and
 * is either exported as CSV, which ends the program, or handed to the server through the options.
 * Signals are blocked before the server starts, and the main thread then does nothing but wait for
 * one. Exit code 2 stands for a recording, an export or a listening socket that failed.
 */
#include <fmt/format.h>

#include <CLI/CLI.hpp>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <map>
#include <optional>
#include <string>
#include <system_error>
#include <thread>

#include "simgw/depth_model.hpp"
#include "simgw/notices.hpp"
#include "simgw/options.hpp"
#include "simgw/replay.hpp"
#include "simgw/replay_export.hpp"
#include "simgw/server.hpp"

namespace {

// A port given up by a process that is still going away is free a moment later: a restart on
// the same port waits that long rather than failing.
constexpr auto kBindRetry = std::chrono::seconds(2);

// Constructs the server, which throws std::system_error when it cannot listen, and tries again
// every 50 ms while the port is in use. For a port held throughout, that is about 40 attempts in
// two seconds, then a message on stderr and nullopt. Other errors, such as a denied permission,
// end it at the first attempt.
std::optional<ostrel::simgw::Server> start_server(const ostrel::simgw::Options& opts) {
  // A steady clock, so that setting the system time neither shortens nor stretches the wait.
  const auto deadline = std::chrono::steady_clock::now() + kBindRetry;
  for (;;) {
    try {
      // Built directly inside the returned optional, so the Server does not have to be moved.
      return std::optional<ostrel::simgw::Server>(std::in_place, opts);
    } catch (const std::system_error& e) {
      // With port 0 the system picks a free port, so waiting for one to be given up would make no
      // sense.
      const bool retry = opts.port != 0 && e.code() == std::errc::address_in_use &&
                         std::chrono::steady_clock::now() < deadline;
      if (!retry) {
        fmt::print(stderr, "ostrel-simgw: cannot listen on 127.0.0.1:{}: {}\n", opts.port,
                   e.code().message());
        return std::nullopt;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  using ostrel::simgw::CompanyTexts;
  using ostrel::simgw::Options;
  using ostrel::simgw::RefusalNotice;
  Options opts;
  // Has to be set before the option is added: the value held at that moment is captured as the
  // default shown in the help.
  opts.port = 30401;

  CLI::App app{
      "ostrel-simgw: a simulated TWS / IB Gateway on 127.0.0.1 for the viewer's demos, tests and "
      "benchmarks.\nThe first line on stdout is \"listening on 127.0.0.1:PORT\"; nothing else is "
      "written there.\nContract details: NOSUCH gets error 200, MULTI two records, EMPTY only the "
      "end marker."};
  // Applies to options added after it, so it stays ahead of the first add_option.
  app.option_defaults()->always_capture_default();
  // Options are bound to their variables by reference. Until CLI11_PARSE has run, opts holds its
  // defaults, so nothing between here and there may act on a value.
  app.add_option("--port", opts.port, "TCP port on 127.0.0.1; 0 picks a free one");
  app.add_option("--server-version", opts.server_version,
                 "server version to answer with (lower if the client's maximum is lower)")
      ->check(CLI::Range(100, 193));
  app.add_option("--seed", opts.seed, "seed of the simulated market");
  app.add_option("--rate", opts.rate,
                 "depth messages per second per subscription after the opening book; 0 = quiet")
      ->check(CLI::NonNegativeNumber);
  app.add_option(
         "--trade-rate", opts.trade_rate,
         "trade prints per second per subscription, arriving at random like real ones; high "
         "rates go out in batches")
      ->check(CLI::NonNegativeNumber);
  app.add_flag("--print-walk", opts.print_walk,
               "every print a cent above the one before, at ever new prices away from the book, "
               "as a flood of prints at distinct prices");
  app.add_option("--take-best-ask", opts.take_best_ask,
                 "every SECONDS after the opening book, delete the best ask level of each depth "
                 "stream (its rows from the top), so the inside moves up; also with --rate 0; "
                 "0 = off")
      ->check(CLI::NonNegativeNumber);
  app.add_option("--burst", opts.burst,
                 "send N depth messages per subscription as fast as the socket takes them, then "
                 "one row (an update of the deepest ask) priced 999999 as an end marker, then "
                 "nothing more; 0 = off");
  // The delimiter splits one argument into several ids: 3,7 refuses the clients 3 and 7.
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
  // The pointer is kept because options further down declare that they need this one.
  auto* depth_error =
      app.add_option("--depth-error", opts.depth_error,
                     "answer every depth request with this error code (309, 354, 10092) and no "
                     "rows; 0 = off");
  // Two flags for one setting: they are parsed into separate booleans and turned into a single
  // enum value after parsing.
  bool notice_first = false;
  bool notice_after = false;
  auto* first_flag = app.add_flag("--depth-notice-first", notice_first,
                                  "with --depth-error: the depth notice 2152 first, then the "
                                  "refusal (by default the refusal comes alone)");
  auto* after_flag = app.add_flag("--depth-notice-after", notice_after,
                                  "with --depth-error: the refusal first, then the depth notice "
                                  "2152 for the refused request");
  // The exclusion makes both notice flags together a parse error, so at most one of the two
  // booleans is true later on.
  first_flag->needs(depth_error)->excludes(after_flag);
  after_flag->needs(depth_error);
  // Refusals that come after the data has begun: the gateway may refuse at any time.
  app.add_option("--max-depth-rows", opts.max_depth_rows,
                 "refuse a depth request for more than N rows with error 322, as a gateway that "
                 "limits the rows of a book")
      ->check(CLI::Range(1, 1000000));
  // Cannot be combined with either notice flag, as both of those order a notice around the refusal
  // itself.
  app.add_option("--depth-error-after", opts.depth_error_after,
                 "with --depth-error: serve the book for SECONDS, then refuse the request with "
                 "the error and send nothing more for it")
      ->check(CLI::NonNegativeNumber)
      ->needs(depth_error)
      ->excludes(first_flag)
      ->excludes(after_flag);
  auto* trade_error =
      app.add_option("--trade-error", opts.trade_error,
                     "answer every tick-by-tick request with this error code (10189, 10092, "
                     "...) and no prints; 0 = off");
  app.add_option("--trade-error-after", opts.trade_error_after,
                 "with --trade-error: send prints for SECONDS, then refuse the request with the "
                 "error and send nothing more for it")
      ->check(CLI::NonNegativeNumber)
      ->needs(trade_error);
  // A check returns an empty string to accept the value and a message to reject it.
  app.add_option("--coverage", opts.coverage,
                 "text of the depth notice 2152 as \"DEPTH|TOP|MISSING\", each a ';' list of "
                 "exchanges: \"IEX;ARCA|AMEX|NSDQ\" gives \"Exchanges - Depth: IEX; ARCA; Top: "
                 "AMEX; Need additional market data permissions - Depth: NSDQ; \"; by default "
                 "every venue of the book as depth")
      ->check([](const std::string& spec) -> std::string {
        // Run here for its error alone. The notice text it builds is dropped, and opts.coverage
        // keeps the text as typed.
        const auto text =
            ostrel::simgw::depth_coverage_notice(spec, ostrel::simgw::DepthModel::venues());
        return text ? std::string() : text.error();
      });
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
  app.add_flag("--no-trim", opts.no_trim,
               "a full side takes an insert without deleting its deepest row first: the client's "
               "numRows cut-off drops the row pushed past it");
  app.add_flag("--non-finite", opts.non_finite,
               "about one depth row and one print in 20 is followed by junk: prices nan, inf, "
               "1e999, 1e400, sizes inf or nan, operation 7, side 5, positions -3, past the list "
               "or past numRows; a client that drops these keeps the true book");
  app.add_flag("--zero-sizes", opts.zero_sizes,
               "now and then insert or update a depth row with size 0, a placeholder the client "
               "keeps as a row; later rows are placed and updated by positions that count it");
  // Both ends of the range are spelled as uint64_t, so that the bounds have one type and the value
  // is compared in it.
  app.add_option("--coverage-venues", opts.coverage_venues,
                 "the depth notice 2152 names N made-up venues (V1; V2; ...) as depth; 0 = off")
      ->check(CLI::Range(std::uint64_t{0}, std::uint64_t{2000000}));
  app.add_option("--notice-storm", opts.notice_storm,
                 "after each depth notice, N pairs of notices 1100 and 1102 in the same write "
                 "(the link ends up; data goes on); 0 = off")
      ->check(CLI::Range(std::uint64_t{0}, std::uint64_t{1000000}));
  // The upper bound, 1 shifted left by 20, is 1048576 bytes, or 1 MiB.
  app.add_option("--long-names", opts.long_names,
                 "market makers and print exchanges padded with X to N bytes; 0 = off")
      ->check(CLI::Range(std::uint64_t{0}, std::uint64_t{1} << 20));
  app.add_flag("--restore-after-subscribe", opts.restore_after_subscribe,
               "notice 1101 (restored, data lost) right after every depth subscription's "
               "opening book: the client must ask again, and again");
  app.add_flag("--sparse", opts.sparse,
               "now and then send a depth row (an update, or an insert) two or three positions "
               "past the end of its side, and rebuild the book after a 317 with updates from the "
               "deepest row up, never inserts: the client holds the gap as empty rows");
  // Kept as text and parsed twice: in the check to reject bad input with a message, and after
  // parsing to fill opts.notices.
  std::string notices;
  app.add_option("--notice", notices,
                 "CODE@SECONDS[,CODE@SECONDS...]: connection notices (id -1) that many seconds "
                 "after the API starts on each connection. 1100 link lost: market data stops; "
                 "1101 restored, data lost: every subscription is dropped, the client must ask "
                 "again; 1102 restored, data maintained: data goes on; 1300 socket port reset: "
                 "the connection is closed after it. Notice only: 2103, 2104, 2105, 2106, 2110, "
                 "2157, 2158")
      ->check([](const std::string& text) -> std::string {
        const auto parsed = ostrel::simgw::parse_notice_schedule(text);
        return parsed ? std::string() : parsed.error();
      });
  auto* flood = app.add_flag("--contract-flood", opts.contract_flood,
                             "answer contract-details requests with records (each its own "
                             "contract id) as fast as they are read and no end marker, until "
                             "the connection closes; NOSUCH and EMPTY keep their answers");
  // Exclusion by name looks the option up at once and throws if it is not there, so the three
  // contract flags have to be added before this line.
  flood->excludes("--contract-error")->excludes("--contract-empty")->excludes("--contract-silent");
  // Serves both as the list of accepted words for the check and as the table that turns the word
  // into the enum after parsing. A new kind of text needs an entry here and a case in
  // apply_company_texts.
  const std::map<std::string, CompanyTexts> texts{{"plain", CompanyTexts::Plain},
                                                  {"control", CompanyTexts::Control},
                                                  {"long", CompanyTexts::Long}};
  std::string texts_name = "plain";
  app.add_option("--texts", texts_name,
                 "company texts of contract details: plain; control (long name with a raw "
                 "newline, an escape sequence, a right-to-left override and an escaped \\u000a, "
                 "control characters in industry and category, and a notice 2119 whose text "
                 "holds a newline and escape sequences); long (an 8 MiB long name)")
      ->check(CLI::IsMember(texts));
  app.add_option("--garbage-rate", opts.garbage_rate,
                 "N malformed frames per second on each connection once its API has started, "
                 "besides the normal traffic (a position, time or code that is not a number, a "
                 "row cut short, a last field without its NUL); 0 = off")
      ->check(CLI::NonNegativeNumber);
  // The replay settings stay in locals because a recording can be opened only when all of them are
  // known, after parsing.
  std::string replay_file;
  // The default has to be a text that parse_speed accepts: the check does not run when the option
  // is left out, yet the result is dereferenced below.
  std::string speed_text = "1";
  std::string from_text;
  bool loop = false;
  std::string export_dir;
  auto* replay = app.add_option("--replay", replay_file,
                                "serve this recording (made with ostrel --record) instead of the "
                                "simulated market: a client asking for a recorded symbol gets "
                                "its recorded depth and prints with its own request ids, at the "
                                "recorded server version");
  app.add_option("--speed", speed_text,
                 "with --replay: X times the recorded pace (0.01 to 10000), or max: as fast as "
                 "the client reads")
      ->needs(replay)
      ->check([](const std::string& text) -> std::string {
        return ostrel::simgw::parse_speed(text) ? std::string()
                                                : "a speed is X (0.01 to 10000) or max";
      });
  app.add_option("--from", from_text,
                 "with --replay: pace from the first frame at or after this UTC time of day; "
                 "what came before goes out at once, so the book starts as it was then")
      ->needs(replay)
      ->check([](const std::string& text) -> std::string {
        return ostrel::simgw::parse_time_of_day(text) ? std::string() : "a time is HH:MM:SS";
      });
  app.add_flag("--loop", loop,
               "with --replay: after the last segment, close the connection and start over when "
               "the client comes back")
      ->needs(replay);
  // Needs --replay, which is why the export can be handled entirely inside the replay block below.
  app.add_option("--export-csv", export_dir,
                 "with --replay: write DIR/depth.csv and DIR/trades.csv from the recording and "
                 "exit instead of serving it")
      ->needs(replay);
  app.add_flag("-v,--verbose", opts.verbose, "log connection events on stderr");
  // Fills all the bound variables and runs the checks. On a parse error, and also for --help, the
  // macro prints the text and returns from main with CLI11's exit code.
  CLI11_PARSE(app, argc, argv);
  if (!replay_file.empty()) {
    // Without --from this is nullopt, so no starting time is passed on. Text that was given has
    // passed its check.
    const auto from =
        from_text.empty() ? std::nullopt : ostrel::simgw::parse_time_of_day(from_text);
    // Inside this block the name replay means the opened recording and hides the option pointer of
    // the same name.
    auto replay = ostrel::simgw::Replay::open_file(
        replay_file, *ostrel::simgw::parse_speed(speed_text), from, loop);
    if (!replay) {
      fmt::print(stderr, "ostrel-simgw: {}\n", replay.error());
      return 2;
    }
    // An incomplete recording is still used. This and the next message are warnings, written to
    // stderr so that they stay out of stdout, where a caller looks for the port.
    if ((*replay)->cut_off()) {
      fmt::print(stderr,
                 "ostrel-simgw: {}: the recording ends inside a frame (its writer was stopped): "
                 "serving it up to its last complete frame\n",
                 replay_file);
    }
    if ((*replay)->gaps() > 0) {
      fmt::print(stderr,
                 "ostrel-simgw: {}: the recorder fell behind {} times; frames are missing there\n",
                 replay_file, (*replay)->gaps());
    }
    // Comes after the warnings, so an export reports a cut-off or gappy recording too, and before
    // any socket is opened.
    if (!export_dir.empty()) {
      auto reader = (*replay)->reader();
      // A reader that could not be made passes its error on into counts, so that the one test
      // below covers both failures.
      auto counts = reader ? ostrel::simgw::export_csv(*reader, export_dir)
                           : std::expected<ostrel::simgw::ExportCounts, std::string>(
                                 std::unexpect, reader.error());
      if (!counts) {
        fmt::print(stderr, "ostrel-simgw: {}\n", counts.error());
        return 2;
      }
      fmt::print("wrote {} depth rows and {} prints to {}\n", counts->depth_rows, counts->trades,
                 export_dir);
      return 0;
    }
    // Hands the recording over to the options; the local is not used after this.
    opts.replay = std::move(*replay);
  }
  // The dereference relies on the option's check, which has accepted this same text.
  if (!notices.empty()) opts.notices = *ostrel::simgw::parse_notice_schedule(notices);
  // Cannot miss: the word is either the default, plain, or one that IsMember has accepted.
  opts.texts = texts.at(texts_name);
  // With neither flag given, depth_refusal_notice keeps the default it has in Options.
  if (notice_first) opts.depth_refusal_notice = RefusalNotice::First;
  if (notice_after) opts.depth_refusal_notice = RefusalNotice::After;

  // Signals are taken by sigwait below; the server's thread inherits the blocked mask.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGHUP);
  // Must come before start_server. A thread created earlier would not have the signals blocked,
  // and one delivered there would end the process by its default action, without server->stop().
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  // Writing to a socket whose client has gone then fails with an error instead of killing the
  // process.
  std::signal(SIGPIPE, SIG_IGN);

  auto server = start_server(opts);
  if (!server) return 2;
  // Asks the server for the port and not opts, because with --port 0 the number is known only once
  // the socket is bound.
  fmt::print("listening on 127.0.0.1:{}\n", server->port());
  // When stdout is a pipe it is buffered in blocks, so without the flush a program waiting for
  // this line would see nothing until exit.
  std::fflush(stdout);

  int signal = 0;
  // Blocks until one of the three signals is pending and takes it. Which one it was makes no
  // difference: each leads to the same stop and exit code 0.
  sigwait(&signals, &signal);
  server->stop();
  return 0;
}
