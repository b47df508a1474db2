#pragma once

#include <span>
#include <string>
#include <string_view>

namespace ostrel::gui {

// Name of the one script message handler that carries every invoke; its answer is the result as
// JSON text, or an error message.
inline constexpr const char* kBridgeHandler = "ostrel";

// Name of the message handler that takes page faults as text.
inline constexpr const char* kFaultHandler = "ostrelFault";

// Injected at document start into our own pages: window.ostrel with invoke(command, args) and
// listen(event, handler); window.__ostrelDeliver(event, text) and
// window.__ostrelDeliverMany(event, [text, ...]) that parse the host's JSON texts and hand each to
// the event's listeners; and a reporter that hands page faults (CSP violations, uncaught errors,
// unhandled rejections, payloads that are not JSON) to the fault handler and the console.
std::string_view bridge_script();

// Appends `text` as a double-quoted JavaScript string literal whose value is the text itself.
// Quotes, backslashes, control characters and the two line separators are escaped, so nothing in
// the text can end the literal or its line; invalid UTF-8 becomes U+FFFD.
void append_js_string(std::string& out, std::string_view text);

// One script that hands events to the page's listeners in the order they were added, each payload
// as its own event. On a page without the bridge it does nothing.
class DeliveryScript {
 public:
  void add(std::string_view event, std::string_view payload_json);
  // Several payloads of one event in one call.
  void add_many(std::string_view event, std::span<const std::string> payloads_json);

  bool empty() const { return body_.empty(); }
  std::string finish() &&;

 private:
  std::string body_;
};

}  // namespace ostrel::gui
