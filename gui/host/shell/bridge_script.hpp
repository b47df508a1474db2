#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace ostrel::gui {

// Name of the one script message handler that carries every invoke; its answer is the result as
// JSON text, or an error message.
inline constexpr const char* kBridgeHandler = "ostrel";

// Name of the message handler that takes page faults as text.
inline constexpr const char* kFaultHandler = "ostrelFault";

// Injected at document start into our own pages: window.ostrel with invoke(command, args) and
// listen(event, handler), and a reporter that hands page faults (CSP violations, uncaught
// errors, unhandled rejections) to the fault handler and the console.
std::string_view bridge_script();

// A script that hands the payload to every listener of the event. The event name and the payload
// are both written as JSON literals; nullopt when payload_json is not JSON.
std::optional<std::string> event_script(std::string_view event, std::string_view payload_json);

}  // namespace ostrel::gui
