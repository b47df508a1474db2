/*
 * Turns outside text into forms fit for a log line or for display, walking it one decoded UTF-8
 * character at a time. printable writes unwanted characters as hex bytes, while display_text
 * replaces or drops them and limits the length. readable undoes the hex form and passes the result
 * to display_text, so the restored bytes are filtered again.
 */
#include "logging/printable.hpp"

#include "logging/utf8.hpp"

namespace ostrel::logging {

namespace {

bool is_control(char32_t cp) { return cp < 0x20 || (cp >= 0x7F && cp <= 0x9F); }

// Characters that reorder or break what follows them on a line.
bool is_layout_control(char32_t cp) {
  return cp == 0x061C || cp == 0x200E || cp == 0x200F || (cp >= 0x2028 && cp <= 0x202E) ||
         (cp >= 0x2066 && cp <= 0x2069);
}

void append_hex_bytes(std::string& out, std::string_view bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  for (const char c : bytes) {
    const auto b = static_cast<unsigned char>(c);
    out += "\\x";
    out += kHex[b >> 4];
    out += kHex[b & 0xF];
  }
}

}  // namespace

std::string printable(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    char32_t cp = 0;
    std::size_t len = decode_utf8(text, i, cp);
    if (len == 0) {
      append_hex_bytes(out, text.substr(i, 1));
      i += 1;
      continue;
    }
    if (is_control(cp) || is_layout_control(cp)) {
      // Escaped per byte of the encoding, not per code point: U+0085 is written as \xc2\x85.
      append_hex_bytes(out, text.substr(i, len));
    } else {
      out.append(text, i, len);
    }
    i += len;
  }
  return out;
}

std::string display_text(std::string_view text, std::size_t max_chars) {
  std::string out;
  out.reserve(text.size() < 4 * max_chars ? text.size() : 4 * max_chars);
  std::size_t chars = 0;
  for (std::size_t i = 0; i < text.size();) {
    char32_t cp = 0;
    const std::size_t len = decode_utf8(text, i, cp);
    std::string_view piece = len == 0 ? std::string_view("\xEF\xBF\xBD") : text.substr(i, len);
    i += len == 0 ? 1 : len;
    // After a failed decode cp may hold a partial value, so it counts only when len is not 0.
    // Dropped characters are skipped before the limit check and use up none of max_chars.
    if (is_layout_control(cp) && len != 0) continue;
    if (len != 0 && is_control(cp)) piece = " ";
    // Tested only once another piece is at hand, so a text of exactly max_chars characters gets no
    // ellipsis.
    if (chars == max_chars) {
      out += "\xE2\x80\xA6";  // …
      break;
    }
    out += piece;
    ++chars;
  }
  return out;
}

std::string readable(std::string_view logged, std::size_t max_chars) {
  const auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
  };
  std::string raw;
  raw.reserve(logged.size());
  for (std::size_t i = 0; i < logged.size(); ++i) {
    if (logged[i] == '\\' && i + 3 < logged.size() && logged[i + 1] == 'x' &&
        hex(logged[i + 2]) >= 0 && hex(logged[i + 3]) >= 0) {
      raw += static_cast<char>(hex(logged[i + 2]) * 16 + hex(logged[i + 3]));
      i += 3;
    } else {
      raw += logged[i];
    }
  }
  return display_text(raw, max_chars);
}

}  // namespace ostrel::logging
