#pragma once

#include <functional>
#include <optional>
#include <string>

namespace ostrel::gui {

// What the host needs from the window system. Every call may come from any thread and returns at
// once; the window work happens on the window system's own thread.
class Shell {
 public:
  // Completion of a window operation: nullopt on success, else the window system's error text.
  using Done = std::function<void(std::optional<std::string> error)>;

  virtual ~Shell() = default;

  // Sends a named event with a JSON payload to every listener of the page; fire-and-forget.
  virtual void emit(std::string event, std::string payload_json) = 0;

  // Sets the title of the window with this label, if there is one; the result is ignored.
  virtual void set_title(std::string label, std::string title) = 0;

  virtual void set_always_on_top(bool enabled, Done done) = 0;
  virtual void close_window(Done done) = 0;
};

}  // namespace ostrel::gui
