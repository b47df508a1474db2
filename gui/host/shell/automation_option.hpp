#pragma once

namespace ostrel::gui {

// The flag WebKitWebDriver adds when it starts the program.
inline constexpr const char* kAutomationOption = "--automation";

// Takes every "--automation" out of argv (keeping the others in order and argv[argc] null) and
// tells whether there was one, so the rest of the command line parses as if it had never been.
bool take_automation_option(int& argc, char** argv);

}  // namespace ostrel::gui
