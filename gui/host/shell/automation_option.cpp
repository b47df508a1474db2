/*
 * Compacts argv in place in one pass: {"app", "--automation", "x"} becomes {"app", "x", null} with
 * argc 2, and argv[0] is never compared.
 */
#include "automation_option.hpp"

#include <cstring>

namespace ostrel::gui {

bool take_automation_option(int& argc, char** argv) {
  bool found = false;
  int kept = argc > 0 ? 1 : 0;
  for (int i = kept; i < argc; ++i) {
    if (std::strcmp(argv[i], kAutomationOption) == 0) {
      found = true;
    } else {
      argv[kept++] = argv[i];
    }
  }
  if (argc > 0) argv[kept] = nullptr;
  argc = kept;
  return found;
}

}  // namespace ostrel::gui
