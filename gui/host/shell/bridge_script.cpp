#include "bridge_script.hpp"

#include <nlohmann/json.hpp>

namespace ostrel::gui {

namespace {

// The message handler answers with the command's result or with WebKit's error path; whatever
// shape that error takes, the page sees the text itself. Listeners get {event, payload}; one that
// throws is reported and the others still run.
constexpr std::string_view kBridgeScript = R"js((() => {
  'use strict';
  if (Object.prototype.hasOwnProperty.call(window, 'ostrel')) return;
  const channel = window.webkit.messageHandlers.ostrel;
  const post = channel.postMessage.bind(channel);
  const listeners = new Map();
  const report = (error) => {
    if (typeof reportError === 'function') reportError(error);
    else console.error(error);
  };
  const errorText = (error) => (error instanceof Error ? error.message : String(error));
  const invoke = (command, args) =>
    new Promise((resolve) => resolve(post({command: String(command), args: args ?? {}}))).then(
      (value) => (value === undefined ? null : value),
      (error) => Promise.reject(errorText(error)));
  const listen = (event, handler) => {
    const name = String(event);
    if (!listeners.has(name)) listeners.set(name, []);
    listeners.get(name).push(handler);
    return Promise.resolve(() => {
      const list = listeners.get(name);
      const at = list.indexOf(handler);
      if (at >= 0) list.splice(at, 1);
    });
  };
  const deliver = (event, payload) => {
    for (const handler of [...(listeners.get(event) ?? [])]) {
      try {
        handler({event, payload});
      } catch (error) {
        report(error);
      }
    }
  };
  Object.defineProperty(window, 'ostrel', {value: Object.freeze({invoke, listen}), enumerable: true});
  Object.defineProperty(window, '__ostrelDeliver', {value: deliver});
  addEventListener('securitypolicyviolation', (e) =>
    console.error(`CSP violation: ${e.violatedDirective} blocked ${e.blockedURI || 'inline'}` +
                  ` at ${e.sourceFile || e.documentURI}:${e.lineNumber}`));
  addEventListener('error', (e) =>
    console.error(`page error: ${e.message} at ${e.filename}:${e.lineno}:${e.colno}`));
  addEventListener('unhandledrejection', (e) => console.error(`unhandled rejection: ${errorText(e.reason)}`));
})();
)js";

}  // namespace

std::string_view bridge_script() { return kBridgeScript; }

std::optional<std::string> event_script(std::string_view event, std::string_view payload_json) {
  auto payload = nlohmann::json::parse(payload_json, nullptr, false);
  if (payload.is_discarded()) return std::nullopt;
  // ASCII only: nothing in the literal can end it or the line it stands on.
  constexpr auto kReplace = nlohmann::json::error_handler_t::replace;
  const std::string name = nlohmann::json(std::string(event)).dump(-1, ' ', true, kReplace);
  return "window.__ostrelDeliver && window.__ostrelDeliver(" + name + ", " +
         payload.dump(-1, ' ', true, kReplace) + ");";
}

}  // namespace ostrel::gui
