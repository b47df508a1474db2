#pragma once

#include <string>
#include <string_view>

namespace ostrel::ibkr::wire {

// Turns the gateway's "\uXXXX" escapes (error text and longName, from server version 153) back
// into UTF-8. A surrogate pair written as two escapes becomes one character. Anything that is not
// a well-formed escape of a character is left as it stands: a short or non-hex escape, a lone
// surrogate, and \u0000 (a NUL would cut the text short wherever it meets a C interface).
std::string unescape_unicode(std::string_view text);

}  // namespace ostrel::ibkr::wire
