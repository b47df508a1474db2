#include "bridge_script.hpp"

#include <cstddef>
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
    return Promise.resolve(() => {
      const list = listeners.get(name);
      const at = list.indexOf(handler);
      if (at >= 0) list.splice(at, 1);
    });
  };
  const deliver = (event, text) => {
    let payload;
    try {
      payload = JSON.parse(text);
    } catch (error) {
      fault(`page error: a ${event} payload is not JSON: ${errorText(error)}`);
      return;
    }
    for (const handler of [...(listeners.get(event) ?? [])]) {
      try {
        handler({event, payload});
      } catch (error) {
        report(error);
      }
    }
  };
  const deliverMany = (event, texts) => {
    for (const text of texts) deliver(event, text);
  };
  Object.defineProperty(window, 'ostrel', {value: Object.freeze({invoke, listen}), enumerable: true});
  Object.defineProperty(window, '__ostrelDeliver', {value: deliver});
  Object.defineProperty(window, '__ostrelDeliverMany', {value: deliverMany});
  addEventListener('securitypolicyviolation', (e) =>
    fault(`CSP violation: ${e.violatedDirective} blocked ${e.blockedURI || 'inline'}` +
          ` at ${e.sourceFile || e.documentURI}:${e.lineNumber}`));
  addEventListener('error', (e) =>
    fault(`page error: ${e.message} at ${e.filename}:${e.lineno}:${e.colno}`));
  addEventListener('unhandledrejection', (e) => fault(`unhandled rejection: ${errorText(e.reason)}`));
})();
)js";

constexpr char kHex[] = "0123456789abcdef";

void append_unicode_escape(std::string& out, unsigned code) {
  out += "\\u";
  for (int shift = 12; shift >= 0; shift -= 4) out += kHex[(code >> shift) & 0xF];
}

// The UTF-8 sequence at text[at]: its length when valid, else the length of its longest valid
// prefix (at least 1), which is replaced by one U+FFFD as decoders do.
struct Utf8Sequence {
  std::size_t length;
  bool valid;
};

Utf8Sequence utf8_sequence(std::string_view text, std::size_t at) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[at + i]); };
  const unsigned lead = byte(0);
  std::size_t trailing = 0;
  unsigned low = 0x80;
  unsigned high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    trailing = 1;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    trailing = 2;
    if (lead == 0xE0) low = 0xA0;   // overlong
    if (lead == 0xED) high = 0x9F;  // surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    trailing = 3;
    if (lead == 0xF0) low = 0x90;   // overlong
    if (lead == 0xF4) high = 0x8F;  // past U+10FFFF
  } else {
    return {1, false};
  }
  for (std::size_t i = 1; i <= trailing; ++i) {
    if (at + i >= text.size() || byte(i) < low || byte(i) > high) return {i, false};
    low = 0x80;
    high = 0xBF;
  }
  return {trailing + 1, true};
}

}  // namespace

std::string_view bridge_script() { return kBridgeScript; }

void append_js_string(std::string& out, std::string_view text) {
  out.reserve(out.size() + text.size() + 2);
  out += '"';
  std::size_t plain_from = 0;
  std::size_t at = 0;
  const auto flush = [&] { out.append(text.substr(plain_from, at - plain_from)); };
  while (at < text.size()) {
    const auto c = static_cast<unsigned char>(text[at]);
    if (c >= 0x20 && c < 0x80 && c != '"' && c != '\\') {
      ++at;
      continue;
    }
    if (c < 0x80) {
      flush();
      switch (c) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        default:
          append_unicode_escape(out, c);
      }
      plain_from = ++at;
      continue;
    }
    const Utf8Sequence sequence = utf8_sequence(text, at);
    // U+2028 and U+2029 end a line in older script grammars.
    const bool separator = sequence.valid && sequence.length == 3 && c == 0xE2 &&
                           static_cast<unsigned char>(text[at + 1]) == 0x80 &&
                           (static_cast<unsigned char>(text[at + 2]) & 0xFE) == 0xA8;
    if (sequence.valid && !separator) {
      at += sequence.length;
      continue;
    }
    flush();
    append_unicode_escape(
        out, separator ? 0x2028u + (static_cast<unsigned char>(text[at + 2]) - 0xA8u) : 0xFFFDu);
    at += sequence.length;
    plain_from = at;
  }
  flush();
  out += '"';
}

void DeliveryScript::add(std::string_view event, std::string_view payload_json) {
  body_ += "window.__ostrelDeliver(";
  append_js_string(body_, event);
  body_ += ',';
  append_js_string(body_, payload_json);
  body_ += ");\n";
}

void DeliveryScript::add_many(std::string_view event, std::span<const std::string> payloads_json) {
  if (payloads_json.empty()) return;
  body_ += "window.__ostrelDeliverMany(";
  append_js_string(body_, event);
  body_ += ",[";
  for (std::size_t i = 0; i < payloads_json.size(); ++i) {
    if (i > 0) body_ += ',';
    append_js_string(body_, payloads_json[i]);
  }
  body_ += "]);\n";
}

std::string DeliveryScript::finish() && {
  // The if statement's value is that of its last call, undefined: nothing to send back.
  return "if (window.__ostrelDeliverMany) {\n" + std::move(body_) + "}\n";
}

}  // namespace ostrel::gui
