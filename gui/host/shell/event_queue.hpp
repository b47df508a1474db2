#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "page_events.hpp"
#include "page_protocol.hpp"

namespace ostrel::gui {

struct PageEvent {
  std::string event;
  std::string payload_json;

  bool operator==(const PageEvent&) const = default;
};

// What one turn of the main loop hands to the page, in this order: the events, the prints, then
// the events that came after the newest of those prints (a tape's end follows its last print).
struct Delivery {
  std::vector<PageEvent> events;
  std::vector<std::string> prints;  // "trade-update" payloads, oldest first
  std::vector<PageEvent> after_prints;

  bool empty() const { return events.empty() && prints.empty() && after_prints.empty(); }
  // All of it as one batch text (DeliveryBatch); each print is its own event.
  std::string batch() const;
};

// The events on their way from the host's threads to the page, bounded whatever the rate they
// come at. Plain events and feed switches keep their order in a FIFO. Each such event carries a
// whole state, so a newer one replaces the older of its name since the last switch: the FIFO
// holds one of each between switches, and only switches faster than a human makes them could
// fill it (its oldest entry is then dropped). Of a feed, only the newest
// "depth-update" is kept, and only the prints the page's tape could still show: the newest 200
// and the one before them, from which the first row takes its colour.
//
// Prints ride with the next delivery that goes anyway (an event or a "depth-update") and wait
// for one at most a tenth of a second. Every delivery the page draws costs a frame of its own in
// both processes, whatever it changed: with the book updating ten times a second, the tape then
// comes in the same frames instead of adding one per print, and a flood costs the page ten tape
// updates a second, not a rebuilt tape every frame, so typed input keeps its turn.
class EventQueue {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr Clock::duration kPrintHold = std::chrono::milliseconds(100);
  static constexpr std::size_t kOrderedCapacity = 64;
  // The tape's rows, and the print before the oldest of them, against which that one's direction
  // is judged.
  static constexpr std::size_t kPrintsKept = page_protocol::kTapeRows + 1;
  static constexpr std::string_view kDepthEvent = page_events::kDepthUpdate;
  static constexpr std::string_view kPrintEvent = page_events::kTradeUpdate;

  // Any thread. Each returns true when the consumer is to be woken: for the first item after
  // take().
  bool emit(std::string event, std::string payload_json);
  bool begin_feed(std::uint64_t feed);
  bool emit_feed(std::uint64_t feed, std::string event, std::string payload_json);

  // The consumer's thread only. Takes everything waiting (the prints only with something else or
  // once they are due at `now`), applies the feed switches in their order and keeps, of the feed
  // events, those of the feed current after them.
  Delivery take(Clock::time_point now);
  // The consumer's thread only: when the prints held back by the last take are due, if any are.
  std::optional<Clock::time_point> prints_due() const { return prints_due_; }

 private:
  enum class Kind { Event, FeedEvent, FeedSwitch };
  struct Ordered {
    Kind kind;
    std::uint64_t feed;
    std::string event;
    std::string payload_json;
    std::uint64_t prints_before = 0;  // how many prints had been emitted when this was
  };
  struct FeedText {
    std::uint64_t feed;
    std::string payload_json;
    std::uint64_t number = 0;  // of a print: how many were emitted before it
  };

  bool wake();
  void push_ordered(Ordered item);

  std::mutex mutex_;
  std::deque<Ordered> ordered_;
  // The newest feed switch pushed out of a full FIFO: still applied, before what is left.
  std::optional<std::uint64_t> lost_switch_;
  std::optional<FeedText> depth_;
  std::deque<FeedText> prints_;
  std::uint64_t prints_emitted_ = 0;
  // The feed of the newest switch: what another feed emits after it can never be delivered.
  std::uint64_t newest_feed_ = 0;
  bool woken_ = false;

  // The consumer's.
  std::uint64_t current_feed_ = 0;
  // When the consumer first found the prints now waiting.
  std::optional<Clock::time_point> prints_since_;
  std::optional<Clock::time_point> prints_due_;
};

}  // namespace ostrel::gui
