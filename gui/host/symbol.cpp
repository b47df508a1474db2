#include "symbol.hpp"

#include <glib.h>

#include <memory>

namespace ostrel::gui {

std::string normalize_symbol(std::string_view text) {
  // Invalid UTF-8 cannot be case-mapped; keep only the valid prefix rather than fail the connect.
  const char* end = nullptr;
  g_utf8_validate(text.data(), static_cast<gssize>(text.size()), &end);
  const char* begin = text.data();
  while (begin < end && g_unichar_isspace(g_utf8_get_char(begin))) begin = g_utf8_next_char(begin);
  const char* last = end;
  while (last > begin) {
    const char* prev = g_utf8_find_prev_char(begin, last);
    if (prev == nullptr || !g_unichar_isspace(g_utf8_get_char(prev))) break;
    last = prev;
  }
  std::unique_ptr<gchar, decltype(&g_free)> upper(
      g_utf8_strup(begin, static_cast<gssize>(last - begin)), &g_free);
  return upper ? std::string(upper.get()) : std::string();
}

}  // namespace ostrel::gui
