/*
 * Compares the simulated gateway's message encoders byte for byte with stored vectors, and checks
 * the text helpers beside them on hand-picked cases. The vector test turns each message's listed
 * fields back into typed arguments, calls the encoder its name selects and compares hex. The other
 * tests cover escaping, the version where it starts, and the decimal text of hundredths.
 */
#include "simgw/server_messages.hpp"

#include <gtest/gtest.h>

#include <cmath>

#include "ibkr/wire/unicode_escape.hpp"
#include "vectors.hpp"

namespace ostrel::simgw {
namespace {

using testing::from_hex;
using testing::load_vectors;
using testing::to_hex;

// Rounds instead of truncating because the product can fall just below a whole number: 0.29 * 100
// is 28.999999999999996 as a double, which a cast would turn into 28.
std::int64_t hundredths(const std::string& text) { return std::llround(std::stod(text) * 100); }

DepthRow depth_row(const std::vector<std::string>& f, std::size_t first) {
  // position, [marketMaker,] operation, side, price, size
  const bool l2 = f[0] == "13";
  DepthRow row;
  row.position = std::stoi(f[first]);
  if (l2) row.market_maker = f[first + 1];
  // With `first` at 3, an L2 row has its operation at 5 and its size at 8, while a row without a
  // market maker has them at 4 and 7.
  const std::size_t k = first + (l2 ? 2 : 1);
  row.operation = static_cast<book::DepthOperation>(std::stoi(f[k]));
  row.side = f[k + 1] == "1" ? book::DepthSide::Bid : book::DepthSide::Ask;
  row.price = hundredths(f[k + 2]);
  row.size = hundredths(f[k + 3]);
  return row;
}

// Builds each crafted server frame from its values and our own tables, at every server version
// the vectors cover, and compares bytes.
TEST(ServerMessages, MatchCraftedResponsesAtEveryVersion) {
  const auto vectors = load_vectors("crafted-responses.json");
  int checked = 0;
  for (const auto& [version_text, messages] : vectors["byServerVersion"].items()) {
    const int v = std::stoi(version_text);
    for (const auto& m : messages) {
      const auto name = m["name"].get<std::string>();
      const auto f = m["fields"].get<std::vector<std::string>>();
      SCOPED_TRACE(version_text + " " + name + " " + m["hex"].get<std::string>().substr(0, 40));
      std::string frame;
      if (name == "CONNECT_ACK") {
        frame = connect_ack(std::stoi(f[0]), f[1]);
      } else if (name == "MANAGED_ACCTS") {
        frame = managed_accounts(f[2]);
      } else if (name == "NEXT_VALID_ID") {
        frame = next_valid_id(std::stoll(f[2]));
      } else if (name == "ERR_MSG") {
        frame = error_message(v, std::stoi(f[2]), std::stoi(f[3]), f[4]);
      } else if (name == "CONTRACT_DATA") {
        // The records come from the built-in table, dated like the vectors.
        const int req_id = std::stoi(f[v < 164 ? 2 : 1]);
        // Request id 1001 stands for IBM and any other id for GLE, so a vector for a third symbol
        // needs its own case here.
        const auto records =
            lookup_contracts(req_id == 1001 ? "IBM" : "GLE", "20240115", "20240116");
        // Fatal on purpose, since records[0] is read next.
        ASSERT_EQ(records.size(), 1u);
        frame = contract_data(v, req_id, records[0]);
      } else if (name == "CONTRACT_DATA_END") {
        frame = contract_data_end(std::stoi(f[2]));
      } else if (name == "MARKET_DEPTH_L2") {
        // Below version 146 the || stops before f.at(9), which would throw on a row without that
        // field.
        append_depth_l2(frame, v, std::stoi(f[2]), depth_row(f, 3), v < 146 || f.at(9) == "1");
      } else if (name == "MARKET_DEPTH") {
        append_depth(frame, std::stoi(f[2]), depth_row(f, 3));
      } else if (name == "TICK_BY_TICK") {
        const TradePrint p{std::stoi(f[2]),
                           std::stoll(f[3]),
                           std::stod(f[4]),
                           std::stod(f[5]),
                           std::stoi(f[6]),
                           f[7],
                           f[8]};
        frame = tick_by_tick_last(std::stoi(f[1]), p);
      } else {
        // An unknown name fails the test but skips the comparison and the count, so the remaining
        // messages are still checked.
        ADD_FAILURE() << "no encoder for " << name;
        continue;
      }
      EXPECT_EQ(to_hex(frame), m["hex"].get<std::string>());
      ++checked;
    }
  }
  // Guards against a vector file that has shrunk or is empty, with which the loops would pass
  // without comparing much.
  EXPECT_GE(vectors["byServerVersion"].size(), 7u);
  EXPECT_GT(checked, 0);
}

TEST(ServerMessages, EscapesEverythingOutsideAscii) {
  struct Case {
    std::string_view in;
    std::string_view out;
  };
  // The pair for U+1F600 comes from 0x1F600 - 0x10000 = 0xF600: its top ten bits give d83d and its
  // low ten de00. The "a\xff" literal is split because b would otherwise be read as another hex
  // digit.
  const Case cases[] = {
      {"IBM", "IBM"},
      {"SOCI\xc3\x89T\xc3\x89", "SOCI\\u00c9T\\u00c9"},
      {"\xe2\x82\xac 5", "\\u20ac 5"},
      {"\xf0\x9f\x98\x80", "\\ud83d\\ude00"},  // beyond the basic plane: a surrogate pair
      {"a\xff"
       "b",
       "a\\ufffdb"},                              // not UTF-8
      {"\xc3", "\\ufffd"},                        // cut short
      {"\xc0\xaf", "\\ufffd\\ufffd"},             // overlong
      {"\xed\xa0\x80", "\\ufffd\\ufffd\\ufffd"},  // a surrogate written as UTF-8
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.in));
    EXPECT_EQ(escape_non_ascii(c.in), c.out);
  }
  // What the client undoes is what we did.
  for (const auto& c : {cases[1], cases[2], cases[3]}) {
    EXPECT_EQ(ibkr::wire::unescape_unicode(escape_non_ascii(c.in)), c.in);
  }
}

TEST(ServerMessages, ErrorTextIsEscapedFromVersion153Only) {
  const std::string_view text = "caf\xc3\xa9";
  EXPECT_NE(error_message(152, 1, 200, text).find("caf\xc3\xa9"), std::string::npos);
  EXPECT_NE(error_message(153, 1, 200, text).find("caf\\u00e9"), std::string::npos);
}

TEST(ServerMessages, HundredthsAreShortDecimalText) {
  const std::pair<std::int64_t, std::string_view> cases[] = {
      {18725, "187.25"}, {18730, "187.3"}, {30000, "300"},       {5, "0.05"},
      {50, "0.5"},       {0, "0"},         {99999900, "999999"}, {-150, "-1.5"}};
  for (const auto& [value, text] : cases) {
    std::string out;
    append_hundredths(out, value);
    EXPECT_EQ(out, text) << value;
    // The same text a double would print as.
    EXPECT_EQ(std::stod(out), static_cast<double>(value) / 100.0);
  }
}

}  // namespace
}  // namespace ostrel::simgw
