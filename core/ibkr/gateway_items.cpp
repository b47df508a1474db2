/*
 * Formats a gateway code with its text, passed through printable, for logs and errors.
 */
#include "ibkr/gateway_items.hpp"

#include <fmt/format.h>

#include "logging/printable.hpp"

namespace ostrel::ibkr {

std::string describe(int code, std::string_view text) {
  return fmt::format("[{}] {}", code, logging::printable(text));
}

}  // namespace ostrel::ibkr
