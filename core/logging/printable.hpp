#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace ostrel::logging {

// Outside text (the gateway's messages, names, malformed fields) made safe for one log line:
// control characters, bidirectional controls, line and paragraph separators and bytes that are
// not UTF-8 are written as \xNN per byte, so such text can neither forge a line nor reach the
// terminal as an escape sequence.
std::string printable(std::string_view text);

// Outside text made fit for the page: control characters become spaces, bidirectional controls
// and separators are removed, bytes that are not UTF-8 become U+FFFD, and a text longer than
// `max_chars` characters is cut there with "…".
std::string display_text(std::string_view text, std::size_t max_chars);

// A text built for the log with printable() inside it (an error's reason) made fit for the page:
// the \xNN escapes turned back into their bytes, then display_text. The window shows readable
// text where the log needs the escaped form.
std::string readable(std::string_view logged, std::size_t max_chars);

}  // namespace ostrel::logging
