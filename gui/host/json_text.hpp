#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace ostrel::gui::json_text {

// Small appenders for the payloads: the depth event is written ten times a second with hundreds
// of values, and building a JSON document first costs several times more than the text itself.

// A JSON string literal; invalid UTF-8 is replaced, never passed through.
void append_string(std::string& out, std::string_view text);

// The shortest text that reads back to the same double, with ".0" on whole numbers; null for a
// value JSON cannot hold (NaN, infinities).
void append_double(std::string& out, double value);

void append_int(std::string& out, std::int64_t value);
void append_uint(std::string& out, std::uint64_t value);

}  // namespace ostrel::gui::json_text
