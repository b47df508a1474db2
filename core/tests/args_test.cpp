#include "config/args.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <iostream>
#include <limits>
#include <string>
#include <vector>

namespace ostrel::config {

void PrintTo(const Args& a, std::ostream* os) {
  *os << "{symbol=" << a.symbol.value_or("<none>") << " host=" << a.host << " port=" << a.port
      << " client_id=" << a.client_id << " ibkr_rows=" << a.ibkr_rows << " depth=" << a.depth
      << "}";
}

namespace {

Args parse(std::vector<std::string> tail) {
  std::vector<const char*> argv{"ostrel"};
  for (const std::string& arg : tail) argv.push_back(arg.c_str());
  return parse_args(static_cast<int>(argv.size()), argv.data());
}

// Everything written to file descriptors 1 and 2 while `body` runs.
std::string output_of(const std::function<void()>& body) {
  std::cout.flush();
  std::cerr.flush();
  std::fflush(nullptr);
  std::FILE* capture = std::tmpfile();
  const int saved_out = dup(1);
  const int saved_err = dup(2);
  dup2(fileno(capture), 1);
  dup2(fileno(capture), 2);
  body();
  std::cout.flush();
  std::cerr.flush();
  std::fflush(nullptr);
  dup2(saved_out, 1);
  dup2(saved_err, 2);
  close(saved_out);
  close(saved_err);
  std::string text;
  std::rewind(capture);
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
  EXPECT_EQ(parse({}), defaults);
}

struct Accepted {
  std::vector<std::string> tail;
  std::function<void(Args&)> expect;
};

TEST(Args, EachOptionIsRead) {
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
    EXPECT_EQ(printed, "");
  }
}

TEST(Args, AnyFailureGivesAllDefaultsAndPrintsNothing) {
  const std::vector<std::vector<std::string>> cases{
      {"ABAT", "--help"},
      {"ABAT", "-h"},
      {"ABAT", "--verbose"},
      {"ABAT", "-p", "4002"},
      {"ABAT", "MSFT"},
      {"ABAT", "--port"},
      {"ABAT", "--port", "4001", "--port", "4002"},
      {"ABAT", "--port", "70000"},
      {"ABAT", "--port", "-1"},
      {"ABAT", "--port", "4002x"},
      {"ABAT", "--port", "0x10"},
      {"ABAT", "--port", " 4002"},
      {"ABAT", "--port", ""},
      {"ABAT", "--client-id", "2147483648"},
      {"ABAT", "--client-id", "1.5"},
      {"ABAT", "--client-id", "+-1"},
      {"ABAT", "--ibkr-rows", "ten"},
      {"ABAT", "--depth", "-1"},
      {"ABAT", "--depth", "18446744073709551616"},
      {"ABAT", "--depth", "1e3"},
      {"--host", "gw.local", "--depth", "-0"},
  };
  for (const auto& tail : cases) {
    Args got;
    const std::string printed = output_of([&] { got = parse(tail); });
    EXPECT_EQ(got, default_args()) << ::testing::PrintToString(tail);
    EXPECT_EQ(printed, "") << ::testing::PrintToString(tail);
  }
}

TEST(Args, RecordTakesAFileAndIsOffByDefault) {
  EXPECT_EQ(default_args().record, std::nullopt);
  EXPECT_EQ(parse({"AAPL", "--record", "day.rec"}).record, "day.rec");
  EXPECT_EQ(parse({"--record=/tmp/x.rec"}).record, "/tmp/x.rec");
  // No file name: the whole line is ignored, as any other bad option.
  EXPECT_EQ(parse({"AAPL", "--record"}), default_args());
  EXPECT_EQ(parse({"AAPL", "--record", ""}), default_args());
}

}  // namespace
}  // namespace ostrel::config
