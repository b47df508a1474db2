#include "bridge_script.hpp"

#include <nlohmann/json.hpp>

namespace ostrel::gui {

namespace {

// Results come back as JSON text and are parsed here: WebKit's own conversion of a reply value does
// not keep the order of an object's keys. Whatever shape an error takes on the way, the page sees
// the text itself. Listeners get {event, payload}; one that throws is reported and the others
// still run. Faults go to the host as well as to the console, which WebKit keeps quiet for an
// ephemeral session.
constexpr std::string_view kBridgeScript = R"js((() => {
  'use strict';
  if (Object.prototype.hasOwnProperty.call(window, 'ostrel')) return;
  const handlers = window.webkit.messageHandlers;
  const channel = handlers.ostrel;
  const post = channel.postMessage.bind(channel);
  const faultChannel = handlers.ostrelFault;
  const listeners = new Map();
  const errorText = (error) => (error instanceof Error ? error.message : String(error));
  const fault = (text) => {
    console.error(text);
    try {
      faultChannel.postMessage(String(text));
    } catch (error) {
      console.error(errorText(error));
    }
  };
  const report = (error) => {
    if (typeof reportError === 'function') reportError(error);
    else fault(`page error: ${errorText(error)}`);
  };
  const invoke = (command, args) =>
    new Promise((resolve) => resolve(post({command: String(command), args: args ?? {}})))
      .then((json) => (json === undefined || json === null ? null : JSON.parse(json)))
      .catch((error) => Promise.reject(errorText(error)));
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
    fault(`CSP violation: ${e.violatedDirective} blocked ${e.blockedURI || 'inline'}` +
          ` at ${e.sourceFile || e.documentURI}:${e.lineNumber}`));
  addEventListener('error', (e) =>
    fault(`page error: ${e.message} at ${e.filename}:${e.lineno}:${e.colno}`));
  addEventListener('unhandledrejection', (e) => fault(`unhandled rejection: ${errorText(e.reason)}`));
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
