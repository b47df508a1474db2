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
// window.__ostrelDeliverBatch(text) that parse the host's JSON texts and hand each payload to the
// event's listeners; and a reporter that hands page faults (CSP violations, uncaught errors,
// unhandled rejections, texts that are not JSON) to the fault handler and the console.
std::string_view bridge_script();

// What the host runs to deliver a batch: always this same text, with the batch as its argument
// `batch`. The engine compiles it once and keeps nothing per delivery; no payload is ever script.
inline constexpr std::string_view kDeliverBatchBody =
    "if (window.__ostrelDeliverBatch) window.__ostrelDeliverBatch(batch);";
inline constexpr const char* kDeliverBatchArgument = "batch";

// The events of one delivery as one JSON text, [[event, payload, ...], ...], in the order they
// were added; each payload reaches the page as its own event. The payloads are written in as they
// are: they must be JSON, or the page reports the whole batch and delivers none of it.
class DeliveryBatch {
 public:
  void add(std::string_view event, const std::string& payload_json);
  void add(std::string_view event, std::span<const std::string> payloads_json);

  bool empty() const { return text_.empty(); }
  std::string finish() &&;

 private:
  std::string text_;
};

}  // namespace ostrel::gui
