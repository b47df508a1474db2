/*
 * Checks the bytes FieldWriter builds: a four-byte big-endian length, then text fields that each
 * end in a NUL. The add calls chain to gather fields, and finish() returns the whole frame and
 * starts an empty one.
 */
#include "ibkr/wire/field_writer.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>

namespace ostrel::ibkr::wire {
namespace {

using namespace std::string_literals;

// Cuts off the length prefix; like any finish(), it ends the frame held in w.
std::string payload_of(FieldWriter& w) { return w.finish().substr(4); }

TEST(FieldWriter, FramesFieldsWithABigEndianLength) {
  FieldWriter w;
  w.add_int(71).add_int(2).add_int(7).add_empty();
  // The length counts the NULs but not itself: 3 + 2 + 2 + 1 = 8.
  EXPECT_EQ(w.finish(),
            "\0\0\0\x08"s
            "71\0"s
            "2\0"s
            "7\0"s
            "\0"s);
  // finish() leaves the writer ready for the next frame.
  w.add_bool(true).add_bool(false);
  EXPECT_EQ(w.finish(),
            "\0\0\0\x04"s
            "1\0"s
            "0\0"s);
}

TEST(FieldWriter, WritesLongFramesLengthInAllFourBytes) {
  FieldWriter w;
  // With its NUL the field takes 0x012346 bytes, so a swapped length byte would show.
  w.add_string(std::string(0x012345, 'x'));
  const std::string out = w.finish();
  EXPECT_EQ(out.substr(0, 4), "\x00\x01\x23\x46"s);
  EXPECT_EQ(out.size(), 4u + 0x012346);
}

TEST(FieldWriter, WritesNumbersTheWayTheGatewayReadsThem) {
  struct Case {
    double value;
    std::string text;
  };
  const Case cases[] = {
      {0.0, "0"},
      {187.25, "187.25"},
      {0.1, "0.1"},
      {-3.5, "-3.5"},
      {100.0, "100"},
      {1e30, "1e+30"},
      {std::numeric_limits<double>::infinity(), "Infinity"},
      {-std::numeric_limits<double>::infinity(), "-Infinity"},
      {std::nan(""), "NaN"},
  };
  for (const auto& c : cases) {
    FieldWriter w;
    w.add_double(c.value);
    EXPECT_EQ(payload_of(w), c.text + '\0') << c.text;
  }
  FieldWriter w;
  w.add_int(-1).add_int(std::numeric_limits<std::int64_t>::max());
  EXPECT_EQ(payload_of(w),
            "-1\0"s
            "9223372036854775807\0"s);
}

TEST(FieldWriter, NeverLetsANulSplitAField) {
  FieldWriter w;
  // Everything from the NUL on is dropped. If it were sent, "ext" would become a field of its own
  // and push "USD" out of place.
  w.add_string("IBM\0ext"s).add_string("USD");
  EXPECT_EQ(payload_of(w),
            "IBM\0"s
            "USD\0"s);
}

}  // namespace
}  // namespace ostrel::ibkr::wire
