#include "ibkr/wire/unicode_escape.hpp"

#include <gtest/gtest.h>

#include <string>

namespace ostrel::ibkr::wire {
namespace {

TEST(UnescapeUnicode, TurnsEscapesIntoUtf8AndLeavesTheRest) {
  struct Case {
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"INTL BUSINESS MACHINES CORP", "INTL BUSINESS MACHINES CORP"},
      {"SOCI\\u00c9T\\u00c9 G\\u00c9N\\u00c9RALE", "SOCI\u00c9T\u00c9 G\u00c9N\u00c9RALE"},
      {"\\u00E9", "\u00e9"},                       // upper-case hex
      {"\\u0041\\u03a9\\u20ac", "A\u03a9\u20ac"},  // one, two and three UTF-8 bytes
      {"\\ud83d\\ude00!", "\U0001F600!"},          // surrogate pair
      {"\\ud83d", "\\ud83d"},                      // lone high surrogate
      {"\\ud83dx\\ude00", "\\ud83dx\\ude00"},      // pair broken apart
      {"\\ude00", "\\ude00"},                      // lone low surrogate
      {"\\u0000", "\\u0000"},                      // no NUL in the output
      {"\\u00g9", "\\u00g9"},                      // not hex
      {"\\u00c", "\\u00c"},                        // too short
      {"a\\b\\n\\", "a\\b\\n\\"},                  // other backslashes
      {"\\\\u00e9", "\\\u00e9"},                   // a backslash before an escape
      {"", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(unescape_unicode(c.in), c.out) << c.in;
  }
}

}  // namespace
}  // namespace ostrel::ibkr::wire
