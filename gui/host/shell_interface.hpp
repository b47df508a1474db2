#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace ostrel::gui {

// The answer to one command of the page: ok with the result as JSON text, or not ok with the
// error text. Called exactly once, from any thread.
using CommandReply = std::function<void(bool ok, std::string json_or_error)>;

// What the host needs from the window system. Every call may come from any thread and returns at
// once; the window work happens on the window system's own thread.
class Shell {
 public:
  // Completion of a window operation: nullopt on success, else the window system's error text.
  using Done = std::function<void(std::optional<std::string> error)>;

  virtual ~Shell() = default;

  // Sends a named event with a JSON payload to every listener of the page; fire-and-forget. The
  // text reaches the page as written.
  virtual void emit(std::string event, std::string payload_json) = 0;

  // From now on only events of this feed reach the page: those emitted for an older feed and not
  // yet delivered are dropped. Ordered with emit(): an event emitted after this call is
  // delivered after the switch.
  virtual void begin_feed(std::uint64_t feed) = 0;

  // An event of one feed ("depth-update", "trade-update"), dropped unless `feed` is the current
  // one when it is delivered. The window may coalesce these: a newer "depth-update" replaces an
  // undelivered one, and prints that could never be seen on the tape are skipped.
  virtual void emit_feed(std::uint64_t feed, std::string event, std::string payload_json) = 0;

  // Sets the window's title, if there is a window.
  virtual void set_title(std::string title) = 0;

  virtual void set_always_on_top(bool enabled, Done done) = 0;
  virtual void close_window(Done done) = 0;
};

}  // namespace ostrel::gui
