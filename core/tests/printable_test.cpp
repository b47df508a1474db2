/*
 * Runs tables of raw text through printable(), display_text() and readable() and compares the
 * results byte for byte. The first turns dangerous bytes into visible escapes, the second removes
 * or replaces them and limits the length, and the third decodes the escapes before cleaning. Since
 * readable() is fed printable()'s output, the two must agree on the escape form: \x and two hex
 * digits.
 */
#include "logging/printable.hpp"

#include <gtest/gtest.h>

#include <string>

namespace ostrel::logging {
namespace {

// Escaping works on whole characters: U+202E is valid UTF-8, yet its three bytes become three
// escapes. Bytes that form no valid character are escaped too.
TEST(Printable, EscapesWhatCouldForgeALineOrReachTheTerminal) {
  const struct {
    std::string in;
    std::string out;
  } cases[] = {
      {"Apple Inc", "Apple Inc"},
      {"caf\xC3\xA9 \xE2\x82\xAC", "caf\xC3\xA9 \xE2\x82\xAC"},  // ordinary UTF-8 stays
      {"a\nb", "a\\x0ab"},
      {"x\r\n2026-01-01T00:00:00Z  INFO forged", "x\\x0d\\x0a2026-01-01T00:00:00Z  INFO forged"},
      {"\x1b[31mred", "\\x1b[31mred"},
      {"tab\there", "tab\\x09here"},
      {"del\x7f", "del\\x7f"},
      {"c1 \xC2\x9B", "c1 \\xc2\\x9b"},                           // U+009B, a one-character CSI
      {"rtl \xE2\x80\xAEgnp.exe", "rtl \\xe2\\x80\\xaegnp.exe"},  // U+202E
      {"iso \xE2\x81\xA6x", "iso \\xe2\\x81\\xa6x"},              // U+2066
      {"ls \xE2\x80\xA8", "ls \\xe2\\x80\\xa8"},                  // U+2028
      {"bad \xFF\xC3", "bad \\xff\\xc3"},                         // not UTF-8
      {"overlong \xC0\xAF", "overlong \\xc0\\xaf"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(printable(c.in), c.out);
  }
}

TEST(DisplayText, RemovesControlsAndCutsLongTexts) {
  // A newline or ESC becomes a space, U+202E disappears and an invalid byte becomes U+FFFD. The
  // limit excludes the added ellipsis, and a text of exactly that length gets none. One literal is
  // split before "def", as the hex escape would otherwise take in those letters.
  const struct {
    std::string in;
    std::size_t max;
    std::string out;
  } cases[] = {
      {"Apple Inc", 256, "Apple Inc"},
      {"Apple\nInc", 256, "Apple Inc"},
      {"\x1b[31mred", 256, " [31mred"},
      {"abc\xE2\x80\xAE"
       "def",
       256, "abcdef"},
      {"bad\xFFz", 256, "bad\xEF\xBF\xBDz"},
      {"abcdef", 3, "abc\xE2\x80\xA6"},
      {"abc", 3, "abc"},
      {"\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9", 2, "\xC3\xA9\xC3\xA9\xE2\x80\xA6"},  // counts characters
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(display_text(c.in, c.max), c.out);
  }
}

// A reason built for the log reaches the window as readable text: escapes undone, then what must
// not reach the page removed.
TEST(Readable, UndoesTheLogsEscapesThenCleansForThePage) {
  // Only \x with two hex digits is decoded, so \x1 followed by a space and \xZZ stay as typed.
  const struct {
    std::string text;
    std::string shown;
  } cases[] = {
      {"plain", "plain"},
      {printable("caf\u00e9 \u202eevil\u202c ok"), "caf\u00e9 evil ok"},
      {printable("two\nlines"), "two lines"},
      {"[10092] " + printable("Deep\x1b[31m book"), "[10092] Deep [31m book"},
      {"a lone \\x1 and \\xZZ stay", "a lone \\x1 and \\xZZ stay"},
      {printable("ends in a tab\t"), "ends in a tab "},  // an escape at the very end
  };
  for (const auto& c : cases) EXPECT_EQ(readable(c.text, 100), c.shown) << c.text;
  EXPECT_EQ(readable(std::string(600, 'r'), 512), std::string(512, 'r') + "\u2026");
}

TEST(DisplayText, CutsAnEightMebibyteName) {
  // 8388608 bytes go in, and the result is still 256 characters and an ellipsis.
  const std::string huge(8 << 20, 'x');
  const std::string shown = display_text(huge, 256);
  EXPECT_EQ(shown, std::string(256, 'x') + "\xE2\x80\xA6");
}

}  // namespace
}  // namespace ostrel::logging
