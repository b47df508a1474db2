/*
 * Checks the command line rules: a good line changes just the options it names, and a bad one
 * gives up everything it said and falls back to the defaults with a reason. The cases are tables
 * of argument lists that run through parse_args or parse_command_line. Calls in those tables are
 * wrapped in output_of, which swaps the process's own output descriptors for a file, to show that
 * parsing prints nothing itself.
 */
#include "config/args.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <iostream>
#include <limits>
#include <string>
#include <utility>
#include <vector>

namespace ostrel::config {

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of Args
// and outside the unnamed one below. Without it a failed comparison would have no readable values.
void PrintTo(const Args& a, std::ostream* os) {
  *os << "{symbol=" << a.symbol.value_or("<none>") << " host=" << a.host << " port=" << a.port
      << " client_id=" << a.client_id << " ibkr_rows=" << a.ibkr_rows << " depth=" << a.depth
      << "}";
}

namespace {

// Puts a program name in front, as main would receive it. The pointers refer to the strings in
// tail, which live until the call returns; no null pointer follows the last one, so the count
// marks the end.
Args parse(std::vector<std::string> tail) {
  std::vector<const char*> argv{"ostrel"};
  for (const std::string& arg : tail) argv.push_back(arg.c_str());
  return parse_args(static_cast<int>(argv.size()), argv.data());
}

// Everything written to file descriptors 1 and 2 while `body` runs.
std::string output_of(const std::function<void()>& body) {
  // Text buffered before the call must leave now, or it would be flushed into the capture and
  // blamed on body.
  std::cout.flush();
  std::cerr.flush();
  std::fflush(nullptr);
  std::FILE* capture = std::tmpfile();
  // Keeps the real outputs reachable, since dup2 closes whatever descriptors 1 and 2 referred to.
  const int saved_out = dup(1);
  const int saved_err = dup(2);
  // Works below the stream libraries, so iostream, stdio and direct writes are all caught. Both
  // descriptors share one file offset, so the two outputs follow each other instead of
  // overwriting.
  dup2(fileno(capture), 1);
  dup2(fileno(capture), 2);
  body();
  // Flushed again while the capture is still in place; afterwards the text would reach the real
  // output and be missed.
  std::cout.flush();
  std::cerr.flush();
  std::fflush(nullptr);
  dup2(saved_out, 1);
  dup2(saved_err, 2);
  close(saved_out);
  close(saved_err);
  std::string text;
  // The writes moved the shared offset to the end of the file, so reading has to start over.
  std::rewind(capture);
  // c is an int so that a 0xff byte is not mistaken for EOF.
  for (int c = std::fgetc(capture); c != EOF; c = std::fgetc(capture)) text.push_back(char(c));
  std::fclose(capture);
  return text;
}

TEST(Args, DefaultsAreTheBuiltInValues) {
  const Args defaults = default_args();
  EXPECT_EQ(defaults.symbol, std::nullopt);
  EXPECT_EQ(defaults.host, OSTREL_DEFAULT_HOST);
  EXPECT_EQ(defaults.port, 30401);
  EXPECT_EQ(defaults.client_id, 1100);
  EXPECT_EQ(defaults.ibkr_rows, 10);
  EXPECT_EQ(defaults.depth, 7u);
  // An empty command line and default_args must agree, as later cases use default_args as their
  // baseline.
  EXPECT_EQ(parse({}), defaults);
}

// expect edits a copy of the defaults, so a case states only what its arguments change and also
// proves that the other options stay untouched.
struct Accepted {
  std::vector<std::string> tail;
  std::function<void(Args&)> expect;
};

TEST(Args, EachOptionIsRead) {
  // The values sit at the edges of what is accepted: ports 0 and 65535, the lowest 32-bit client
  // id and the highest 64-bit depth. A leading zero does not mean octal, so "010" is 10 and not 8,
  // and a plus sign is allowed. Negative values work both after a space and after "=". The last
  // case mixes both forms and puts the symbol between options.
  const std::vector<Accepted> cases{
      {{"ABAT"}, [](Args& a) { a.symbol = "ABAT"; }},
      {{"--host", "gw.local"}, [](Args& a) { a.host = "gw.local"; }},
      {{"--host", ""}, [](Args& a) { a.host = ""; }},
      {{"--port", "4002"}, [](Args& a) { a.port = 4002; }},
      {{"--port", "0"}, [](Args& a) { a.port = 0; }},
      {{"--port", "65535"}, [](Args& a) { a.port = 65535; }},
      {{"--client-id", "7"}, [](Args& a) { a.client_id = 7; }},
      {{"--client-id", "-5"}, [](Args& a) { a.client_id = -5; }},
      {{"--client-id=-2147483648"},
       [](Args& a) { a.client_id = std::numeric_limits<std::int32_t>::min(); }},
      {{"--ibkr-rows", "20"}, [](Args& a) { a.ibkr_rows = 20; }},
      {{"--ibkr-rows=-3"}, [](Args& a) { a.ibkr_rows = -3; }},
      {{"--depth", "0"}, [](Args& a) { a.depth = 0; }},
      {{"--depth", "+12"}, [](Args& a) { a.depth = 12; }},
      {{"--depth", "010"}, [](Args& a) { a.depth = 10; }},
      {{"--depth", "18446744073709551615"},
       [](Args& a) { a.depth = std::numeric_limits<std::uint64_t>::max(); }},
      {{"--depth=3", "MSFT", "--port", "4001", "--host", "127.0.0.1", "--client-id", "9",
        "--ibkr-rows", "50"},
       [](Args& a) { a = Args{"MSFT", "127.0.0.1", 4001, 9, 50, 3, std::nullopt}; }},
  };
  for (const Accepted& c : cases) {
    Args expected = default_args();
    c.expect(expected);
    Args got;
    const std::string printed = output_of([&] { got = parse(c.tail); });
    EXPECT_EQ(got, expected) << ::testing::PrintToString(c.tail);
    // Success has to be silent as well.
    EXPECT_EQ(printed, "");
  }
}

// Any failure keeps the rule (all defaults, nothing printed here) and says why.
TEST(Args, AnyFailureGivesAllDefaultsAndItsReason) {
  // The range texts are shared, because a number outside the range and text that is no number get
  // different reasons.
  const std::string port_range = " is out of range (0 to 65535)";
  const std::string id_range = " is out of range (-2147483648 to 2147483647)";
  const std::string depth_range = " is out of range (0 to 18446744073709551615)";
  // Many cases begin with a valid symbol, to show that it is dropped along with the bad part.
  // "18446744073709551616" is one above the largest depth, and for depth even "-0" is out of
  // range. Quoted input is cut and escaped: 100 nines become 40 and "...", and a line break
  // becomes \x0a.
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases{
      {{"ABAT", "--help"}, "--help is not read here (man ostrel lists the options)"},
      {{"ABAT", "-h"}, "unexpected argument -h"},
      {{"ABAT", "--verbose"}, "unexpected argument --verbose"},
      {{"ABAT", "-p", "4002"}, "unexpected arguments -p 4002"},
      {{"ABAT", "MSFT"}, "unexpected argument MSFT"},
      {{"ABAT", "--port"}, "--port: 1 required PORT missing"},
      {{"ABAT", "--port", "4001", "--port", "4002"}, "--port: At Most 1 required but received 2"},
      {{"ABAT", "--port", "74970"}, "--port 74970" + port_range},
      {{"ABAT", "--port", "-1"}, "--port -1" + port_range},
      {{"ABAT", "--port", "4002x"}, "--port 4002x is not a whole number"},
      {{"ABAT", "--port", "0x10"}, "--port 0x10 is not a whole number"},
      {{"ABAT", "--port", " 4002"}, "--port  4002 is not a whole number"},
      {{"ABAT", "--port", ""}, "--port  is not a whole number"},
      {{"ABAT", "--client-id", "2147483648"}, "--client-id 2147483648" + id_range},
      {{"ABAT", "--client-id", "1.5"}, "--client-id 1.5 is not a whole number"},
      {{"ABAT", "--client-id", "+-1"}, "--client-id +-1 is not a whole number"},
      {{"ABAT", "--ibkr-rows", "ten"}, "--ibkr-rows ten is not a whole number"},
      {{"ABAT", "--depth", "-1"}, "--depth -1" + depth_range},
      {{"ABAT", "--depth", "18446744073709551616"}, "--depth 18446744073709551616" + depth_range},
      {{"ABAT", "--depth", "1e3"}, "--depth 1e3 is not a whole number"},
      {{"--host", "gw.local", "--depth", "-0"}, "--depth -0" + depth_range},
      {{"AAPL", "--record"}, "--record: 1 required FILE missing"},
      {{"AAPL", "--record", ""}, "--record needs a file name"},
      // What the message quotes stays one short line.
      {{"--port", std::string(100, '9')}, "--port " + std::string(40, '9') + "..." + port_range},
      {{"--depth", "1\n2"}, "--depth 1\\x0a2 is not a whole number"},
  };
  for (const auto& [tail, reason] : cases) {
    std::vector<const char*> argv{"ostrel"};
    for (const std::string& arg : tail) argv.push_back(arg.c_str());
    ParsedArgs got;
    const std::string printed =
        output_of([&] { got = parse_command_line(static_cast<int>(argv.size()), argv.data()); });
    EXPECT_EQ(got.args, default_args()) << ::testing::PrintToString(tail);
    EXPECT_EQ(got.ignored, reason) << ::testing::PrintToString(tail);
    EXPECT_EQ(printed, "") << ::testing::PrintToString(tail);
    // parse_args has no place for a reason, but must fall back to the same defaults.
    EXPECT_EQ(parse(tail), default_args());
  }
  // The counterpart: a good line leaves no reason. The temporary array lives until the end of the
  // whole expression, so the pointer is valid during the call.
  EXPECT_EQ(parse_command_line(2, std::vector<const char*>{"ostrel", "AAPL"}.data()).ignored,
            std::nullopt);
  // ignored_line only wraps a ready reason in a sentence for the user; it takes the text and
  // parses nothing.
  EXPECT_EQ(ignored_line("--port 74970 is out of range (0 to 65535)"),
            "Command line ignored: --port 74970 is out of range (0 to 65535); started with the "
            "defaults");
}

TEST(Args, RecordTakesAFileAndIsOffByDefault) {
  EXPECT_EQ(default_args().record, std::nullopt);
  // The file name is taken as written, whether it follows a space or "=", and no symbol is needed.
  EXPECT_EQ(parse({"AAPL", "--record", "day.rec"}).record, "day.rec");
  EXPECT_EQ(parse({"--record=/tmp/x.rec"}).record, "/tmp/x.rec");
}

}  // namespace
}  // namespace ostrel::config
