#include "bridge_script.hpp"

#include <nlohmann/json.hpp>

#include <utility>

namespace ostrel::gui {

namespace {

// Results and event payloads come as JSON text and are parsed here: WebKit's own conversion of a
// value does not keep the order of an object's keys, and the host's text needs no second pass.
// Whatever shape an error takes on the way, the page sees the text itself. Listeners get
// {event, payload}; one that throws is reported and the others still run, as does the next event.
// Faults go to the host as well as to the console, which WebKit keeps quiet for an ephemeral
// session.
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
  };
  const dispatch = (event, payload) => {
    for (const handler of [...(listeners.get(event) ?? [])]) {
      try {
        handler({event, payload});
      } catch (error) {
        report(error);
      }
    }
  };
  const parse = (what, text) => {
    try {
      return {ok: true, value: JSON.parse(text)};
    } catch (error) {
      fault(`page error: ${what} is not JSON: ${errorText(error)}`);
      return {ok: false};
    }
  };
  const deliver = (event, text) => {
    const parsed = parse(`a ${event} payload`, text);
    if (parsed.ok) dispatch(event, parsed.value);
  };
  // [[event, payload, payload, ...], ...]: each payload its own event, in order.
  const deliverBatch = (text) => {
    const parsed = parse('a delivery', text);
    if (!parsed.ok) return;
    if (!Array.isArray(parsed.value)) return fault('page error: a delivery is not a list');
    for (const entry of parsed.value) {
      if (!Array.isArray(entry)) continue;
      const event = String(entry[0]);
      for (let i = 1; i < entry.length; ++i) dispatch(event, entry[i]);
    }
  };
  Object.defineProperty(window, 'ostrel', {value: Object.freeze({invoke, listen}), enumerable: true});
  Object.defineProperty(window, '__ostrelDeliver', {value: deliver});
  Object.defineProperty(window, '__ostrelDeliverBatch', {value: deliverBatch});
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

void DeliveryBatch::add(std::string_view event, std::span<const std::string> payloads_json) {
  if (payloads_json.empty()) return;
  text_ += text_.empty() ? "[[" : ",[";
  text_ += nlohmann::json(std::string(event)).dump(-1, ' ', false,
                                                    nlohmann::json::error_handler_t::replace);
  for (const std::string& payload : payloads_json) {
    text_ += ',';
    text_ += payload;
  }
  text_ += ']';
}

void DeliveryBatch::add(std::string_view event, const std::string& payload_json) {
  add(event, std::span<const std::string>(&payload_json, 1));
}

std::string DeliveryBatch::finish() && {
  if (!text_.empty()) text_ += ']';
  return std::move(text_);
}

}  // namespace ostrel::gui
