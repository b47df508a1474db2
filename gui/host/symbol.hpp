#pragma once

#include <string>
#include <string_view>

namespace ostrel::gui {

// White space removed at both ends, then upper case with full Unicode case mapping ("ß" -> "SS").
std::string normalize_symbol(std::string_view text);

}  // namespace ostrel::gui
