/*
 * Feeds hand-built and random payloads of NUL-terminated text fields to a FieldReader and checks
 * what each typed read returns. A read gives either a value, stepping on to the next field, or an
 * error that leaves the reader where it was. Fields are consumed strictly in order, so the calls
 * in a test must follow the order of its payload. Doubles are also compared with std::from_chars
 * and strtold as independent references, and the random texts come from fixed seeds, so a failing
 * text turns up again when the same build is rerun.
 */
#include "ibkr/wire/field_reader.hpp"

#include <gtest/gtest.h>

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <random>
#include <string>
#include <utility>
#include <vector>

namespace ostrel::ibkr::wire {
namespace {

using namespace std::string_literals;

TEST(FieldReader, ReadsTypedFieldsInOrder) {
  // The s suffix keeps the embedded NULs, where a plain C string would end. One literal per field
  // matters too: written together, "\0" and a following digit would merge into a single octal
  // escape such as "\01".
  const std::string payload =
      "13\0"s
      "-1\0"s
      "1705329002\0"s
      "187.255\0"s
      "1100.5\0"s
      "1\0"s
      "NYSE\0"s
      " I\0"s
      "\0"s;
  FieldReader r(payload);
  EXPECT_EQ(r.read_int(), 13);
  EXPECT_EQ(r.read_int(), -1);
  EXPECT_EQ(r.read_long(), 1705329002);
  EXPECT_EQ(r.read_double(), 187.255);
  EXPECT_EQ(r.read_decimal(), 1100.5);
  EXPECT_EQ(r.read_bool(), true);
  EXPECT_EQ(r.read_string(), "NYSE");
  EXPECT_EQ(r.read_string(), " I");  // kept as is, leading blank included
  EXPECT_EQ(r.read_string(), "");
  EXPECT_TRUE(r.at_end());
  // Past the end a read is an error, unlike the empty field just before it, which was read
  // successfully as "".
  EXPECT_FALSE(r.read_string());
}

TEST(FieldReader, EmptyNumbersAreZeroAndEmptyBoolIsFalse) {
  // Four NULs make four empty fields, one for each read below. read_decimal is not among them
  // because it turns an empty field into NaN, not zero.
  const std::string payload = "\0\0\0\0"s;
  FieldReader r(payload);
  EXPECT_EQ(r.read_int(), 0);
  EXPECT_EQ(r.read_long(), 0);
  EXPECT_EQ(r.read_double(), 0.0);
  EXPECT_EQ(r.read_bool(), false);
}

// Only a count above zero is true, as the gateway reads its own bools.
TEST(FieldReader, ABoolIsTrueOnlyAboveZero) {
  const std::pair<std::string, bool> cases[] = {
      {"1", true}, {"0", false}, {"2", true}, {"-1", false}, {"", false}};
  for (const auto& [text, value] : cases) {
    const std::string payload = text + '\0';
    FieldReader r(payload);
    const auto got = r.read_bool();
    // The result converts to bool by whether the read succeeded, not by the value read, so a false
    // field still passes here and the value needs the dereference on the next line.
    ASSERT_TRUE(got) << '"' << text << '"';
    EXPECT_EQ(*got, value) << '"' << text << '"';
    EXPECT_TRUE(r.at_end());
  }
}

TEST(FieldReader, ReadsTheServersDoubleForms) {
  struct Case {
    std::string text;
    double value;
  };
  const Case cases[] = {
      {"0.0", 0.0},
      {"1.0E-4", 1e-4},
      {"-2.5e3", -2500.0},
      {"1.7976931348623157E308", std::numeric_limits<double>::max()},
      {"Infinity", std::numeric_limits<double>::infinity()},
      {"-Infinity", -std::numeric_limits<double>::infinity()},
  };
  for (const auto& c : cases) {
    const std::string payload = c.text + '\0';
    FieldReader r(payload);
    EXPECT_EQ(r.read_double(), c.value) << c.text;
  }
  // NaN compares unequal even to itself, so it cannot sit in the table above and needs isnan.
  const std::string nan = "NaN\0"s;
  FieldReader r(nan);
  auto value = r.read_double();
  ASSERT_TRUE(value);
  EXPECT_TRUE(std::isnan(*value));
}

TEST(FieldReader, IntegersAtTheLimitsOfEachWidth) {
  constexpr auto kMin32 = std::numeric_limits<std::int32_t>::min();
  constexpr auto kMax64 = std::numeric_limits<std::int64_t>::max();
  // Taken from numeric_limits because -9223372036854775808 is no valid literal: it is a minus sign
  // applied to a number that does not fit in 64 bits.
  constexpr auto kMin64 = std::numeric_limits<std::int64_t>::min();
  // The range is judged by value, not by length: the long run of zeros ending in 42 reads as 42
  // even though it has more digits than an int can hold.
  const std::string payload =
      "2147483647\0"s
      "-2147483648\0"s
      "-0\0"s
      "0000000000000000000042\0"s
      "9223372036854775807\0"s
      "-9223372036854775808\0"s;
  FieldReader r(payload);
  EXPECT_EQ(r.read_int(), 2147483647);
  EXPECT_EQ(r.read_int(), kMin32);
  EXPECT_EQ(r.read_int(), 0);
  EXPECT_EQ(r.read_int(), 42);
  EXPECT_EQ(r.read_long(), kMax64);
  EXPECT_EQ(r.read_long(), kMin64);
  EXPECT_TRUE(r.at_end());
}

// The standard parser leaves its output untouched out of range: a huge magnitude must not read
// as 0 (a price or size that looks real), so it is the infinity of its sign; a tiny one is 0.
TEST(FieldReader, OutOfRangeDoublesReadAsInfinityOrZero) {
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    std::string text;
    double value;
  };
  // Neither the exponent nor the digit count decides a case alone. "0.0000001e316" is 1e309, above
  // the largest double of about 1.8e308. "1000e-330" is 1e-327, and "2e-324" is less than half the
  // smallest double of about 4.9e-324, so both become 0. The longest exponents do not even fit in
  // a 64-bit integer.
  const std::vector<Case> cases{
      {"1e999", inf},
      {"1E400", inf},
      {"-1e999", -inf},
      {"1.8e308", inf},
      {"0.0000001e316", inf},
      {"1" + std::string(400, '0'), inf},
      {"-" + std::string(320, '9') + ".5", -inf},
      {"1e999999999999999999999", inf},
      {"1e-999", 0.0},
      {"-1e-999", -0.0},
      {"2e-324", 0.0},
      {"1000e-330", 0.0},
      {"0." + std::string(400, '0') + "1", 0.0},
      {"1e-999999999999999999999", 0.0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 40));
    // The text is there twice so that both readers see it. read_decimal takes the largest double
    // itself as unset and returns NaN, but text beyond that value must come out as infinity, as it
    // does from read_double.
    const std::string payload = c.text + '\0' + c.text + '\0';
    FieldReader r(payload);
    auto as_double = r.read_double("price");
    auto as_decimal = r.read_decimal("size");
    ASSERT_TRUE(as_double && as_decimal);
    for (const double got : {*as_double, *as_decimal}) {
      EXPECT_EQ(got, c.value);
      // 0.0 == -0.0 holds, so only signbit can tell whether the sign of "-1e-999" was kept.
      EXPECT_EQ(std::signbit(got), std::signbit(c.value));
    }
  }
}

// Random texts at the edges of the double range: whatever the standard parser finds out of range
// reads as infinity exactly when the value is beyond the largest double, with the text's sign.
TEST(FieldReader, OutOfRangeDoublesFollowTheMagnitudeOfTheirText) {
  std::mt19937_64 rng(11);
  int out_of_range = 0;
  for (int n = 0; n < 20000; ++n) {
    std::string text = rng() % 2 ? "-" : "";
    text += std::string(rng() % 3, '0');
    std::string digits;
    for (int i = 1 + static_cast<int>(rng() % 25); i > 0; --i) {
      digits += static_cast<char>('0' + rng() % 10);
    }
    // The point may land before the first digit or after the last, so forms like ".5" and "5." are
    // covered as well.
    digits.insert(rng() % (digits.size() + 1), ".");
    text += digits;
    // Gives 270 to 349 or -360 to -281. Up to 25 digits around the point shift the magnitude
    // further, so texts fall on both sides of each limit.
    const int exponent = static_cast<int>(rng() % 80) - 40 + (rng() % 2 ? 310 : -320);
    text += (rng() % 2 ? "e" : "E") + std::to_string(exponent);
    if (text.find_first_of("123456789") == std::string::npos) continue;

    // from_chars reports result_out_of_range for too large and too small alike, so the error code
    // cannot say which result to expect; the wider strtold value below decides that.
    double standard = 0.0;
    if (std::from_chars(text.data(), text.data() + text.size(), standard).ec !=
        std::errc::result_out_of_range) {
      continue;
    }
    ++out_of_range;
    const long double wide = std::strtold(text.c_str(), nullptr);  // never out of its range here
    const std::string payload = text + '\0';
    FieldReader r(payload);
    auto got = r.read_double();
    ASSERT_TRUE(got) << text;
    ASSERT_EQ(std::isinf(*got), std::fabs(wide) > std::numeric_limits<double>::max()) << text;
    if (!std::isinf(*got)) {
      ASSERT_EQ(*got, 0.0) << text;
    }
    ASSERT_EQ(std::signbit(*got), text.front() == '-') << text;
  }
  // Texts within range are skipped above, so without this count the test could pass having checked
  // nothing.
  EXPECT_GT(out_of_range, 5000);
}

TEST(FieldReader, DoublesReadExactlyAsTheStandardParserReadsThem) {
  // Random decimal text, short enough for the quick path and too long for it, must give the very
  // double std::from_chars gives.
  std::mt19937_64 rng(7);
  for (int n = 0; n < 200000; ++n) {
    const int digits = 1 + static_cast<int>(rng() % 19);
    std::string text = rng() % 4 == 0 ? "-" : "";
    std::string mantissa;
    for (int i = 0; i < digits; ++i) mantissa += static_cast<char>('0' + rng() % 10);
    // The point goes in after the digit at this index, so a digit always comes before it: "187"
    // becomes "1.87" for 0 and "187." for 2. An index equal to the size leaves a whole number.
    const std::size_t point = rng() % (mantissa.size() + 1);
    if (point < mantissa.size() && rng() % 3 != 0)
      mantissa.insert(mantissa.begin() + point + 1, '.');
    text += mantissa;
    double want = 0.0;
    std::from_chars(text.data(), text.data() + text.size(), want);
    const std::string payload = text + '\0';
    FieldReader r(payload);
    auto got = r.read_double();
    ASSERT_TRUE(got) << text;
    // Checked apart from the value because a text such as "-0" must keep its sign, which == does
    // not see.
    ASSERT_EQ(std::signbit(*got), std::signbit(want)) << text;
    ASSERT_EQ(*got, want) << text;
  }
}

TEST(FieldReader, DecimalsAreFractionalAndUnsetValuesAreNaN) {
  struct Case {
    std::string text;
    double value;  // NaN for unset
  };
  const double unset = std::numeric_limits<double>::quiet_NaN();
  // Unset is an empty field, the largest int, long or double, or the smallest long. The match is
  // exact: 2147483646, one below the largest int, is still an ordinary size.
  const Case cases[] = {
      {"300", 300.0},
      {"0.5", 0.5},
      {"0.0001", 0.0001},
      {"1100.5", 1100.5},
      {"2147483646", 2147483646.0},
      {"", unset},
      {"2147483647", unset},
      {"9223372036854775807", unset},
      {"-9223372036854775808", unset},
      {"1.7976931348623157E308", unset},
  };
  for (const auto& c : cases) {
    const std::string payload = c.text + '\0';
    FieldReader r(payload);
    auto value = r.read_decimal("size");
    ASSERT_TRUE(value) << c.text;
    if (std::isnan(c.value)) {
      EXPECT_TRUE(std::isnan(*value)) << c.text;
    } else {
      EXPECT_EQ(*value, c.value) << c.text;
    }
    EXPECT_TRUE(r.at_end());
  }
}

TEST(FieldReader, RejectsMalformedNumbersWithoutMovingOn) {
  struct Case {
    std::string text;
    int which;  // 0 int, 1 long, 2 double, 3 decimal, 4 bool
    std::string reason;
  };
  // Bad syntax and bad range give different reasons: "2147483648" is well formed but one above the
  // largest int, while "1.5" is no int at all. Neither leading blanks nor a plus sign are skipped.
  const Case cases[] = {
      {"12a", 0, "not an int: \"12a\""},
      {" 12", 0, "not an int"},
      {"+12", 0, "not an int"},
      {"1.5", 0, "not an int"},
      {"2147483648", 0, "an int out of range"},
      {"-2147483649", 0, "an int out of range"},
      {"9223372036854775808", 1, "a long out of range"},
      {"1e3x", 2, "not a number"},
      {"1.2.3", 2, "not a number"},
      {"0x10", 2, "not a number"},
      {"abc", 3, "not a number: \"abc\""},
      {"yes", 4, "not a bool"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const std::string payload = c.text + '\0' + "next" + '\0';
    FieldReader r(payload);
    std::string reason;
    switch (c.which) {
      case 0:
        reason = r.read_int("f").error().reason;
        break;
      case 1:
        reason = r.read_long("f").error().reason;
        break;
      case 2:
        reason = r.read_double("f").error().reason;
        break;
      case 3:
        reason = r.read_decimal("f").error().reason;
        break;
      default:
        reason = r.read_bool("f").error().reason;
        break;
    }
    EXPECT_NE(reason.find(c.reason), std::string::npos) << reason;
    // The failed read must not consume the field: the index stays 0 and read_string returns the
    // same text, not "next".
    EXPECT_EQ(r.index(), 0);
    EXPECT_EQ(r.read_string(), c.text);
  }
}

TEST(FieldReader, ReportsMissingAndUnterminatedFields) {
  const std::string payload =
      "13\0"s
      "1\0"s
      "1002"s;  // last field has no NUL
  FieldReader r(payload);
  r.set_msg_id(13);
  // Steps over the two complete fields to index 2, the one without its NUL. Indexes count from 0
  // and include the message id field.
  ASSERT_TRUE(r.skip(2));
  auto unterminated = r.read_int("reqId");
  ASSERT_FALSE(unterminated);
  EXPECT_EQ(unterminated.error().text(), "message 13, field 2 (reqId): not terminated");

  const std::string short_payload =
      "13\0"s
      "1\0"s;
  FieldReader s(short_payload);
  auto skipped = s.skip(3);
  ASSERT_FALSE(skipped);
  // The payload has fields 0 and 1 only, so skip(3) fails at 2, the first index that is not there.
  EXPECT_EQ(skipped.error().field_index, 2);
  EXPECT_EQ(skipped.error().reason, "missing");
}

TEST(FieldReader, ErrorTextShowsTheBadValueSafely) {
  // The bytes after "1" are the terminal sequence that clears the screen. The error must spell ESC
  // out as the characters \x1b, so that printing it does not trigger the sequence. With no message
  // id set, the text begins with "frame".
  const std::string payload = "1\x1b[2J\0"s;
  FieldReader r(payload);
  auto value = r.read_int("position");
  ASSERT_FALSE(value);
  EXPECT_EQ(value.error().text(), "frame, field 0 (position): not an int: \"1\\x1b[2J\"");
}

}  // namespace
}  // namespace ostrel::ibkr::wire
