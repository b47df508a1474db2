/*
 * Replaces backslash-u escapes in a text with the UTF-8 bytes of the characters they name, in one
 * pass from left to right. unescape_unicode copies plain runs whole, asks escape_at for the code
 * unit at each backslash and hands a finished code point to append_utf8. When an escape is
 * refused, only its backslash is copied and the scan resumes one byte later, so the rest passes
 * through as ordinary text.
 */
#include "ibkr/wire/unicode_escape.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>

namespace ostrel::ibkr::wire {

namespace {

constexpr std::size_t kEscapeLength = 6;  // \uXXXX

// The code unit of the escape at `pos`, if there is a well-formed one.
std::optional<std::uint32_t> escape_at(std::string_view text, std::size_t pos) {
  // The subtraction cannot wrap: pos is never past the end, since the second lookup of a pair
  // starts right after a whole escape and at worst finds 0 bytes left.
  if (text.size() - pos < kEscapeLength || text[pos] != '\\' || text[pos + 1] != 'u') {
    return std::nullopt;
  }
  std::uint32_t unit = 0;
  for (std::size_t i = pos + 2; i < pos + kEscapeLength; ++i) {
    const char c = text[i];
    std::uint32_t digit = 0;
    if (c >= '0' && c <= '9') {
      digit = static_cast<std::uint32_t>(c - '0');
    } else if (c >= 'a' && c <= 'f') {
      digit = static_cast<std::uint32_t>(c - 'a' + 10);
    } else if (c >= 'A' && c <= 'F') {
      digit = static_cast<std::uint32_t>(c - 'A' + 10);
    } else {
      return std::nullopt;
    }
    unit = unit * 16 + digit;
  }
  return unit;
}

void append_utf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

bool is_high_surrogate(std::uint32_t u) { return u >= 0xD800 && u <= 0xDBFF; }
bool is_low_surrogate(std::uint32_t u) { return u >= 0xDC00 && u <= 0xDFFF; }

}  // namespace

std::string unescape_unicode(std::string_view text) {
  std::size_t pos = text.find('\\');
  if (pos == std::string_view::npos) return std::string(text);

  std::string out;
  // Six input bytes become at most three and a pair's twelve become four, so the output never
  // outgrows this.
  out.reserve(text.size());
  out.append(text.substr(0, pos));
  while (pos < text.size()) {
    if (text[pos] != '\\') {
      const std::size_t next = std::min(text.find('\\', pos), text.size());
      out.append(text.substr(pos, next - pos));
      pos = next;
      continue;
    }
    const auto unit = escape_at(text, pos);
    if (!unit || *unit == 0 || is_low_surrogate(*unit)) {
      out += '\\';
      ++pos;
      continue;
    }
    if (is_high_surrogate(*unit)) {
      const auto low = escape_at(text, pos + kEscapeLength);
      if (!low || !is_low_surrogate(*low)) {
        out += '\\';
        ++pos;
        continue;
      }
      // Each half carries 10 bits: D83D and DE00 give 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
      append_utf8(out, 0x10000 + ((*unit - 0xD800) << 10) + (*low - 0xDC00));
      pos += 2 * kEscapeLength;
      continue;
    }
    append_utf8(out, *unit);
    pos += kEscapeLength;
  }
  return out;
}

}  // namespace ostrel::ibkr::wire
