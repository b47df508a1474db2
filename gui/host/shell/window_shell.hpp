#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "embedded_bundle.hpp"
#include "shell_interface.hpp"

namespace ostrel::gui {

// The one window "main": a GTK window holding a web view that shows the embedded page and carries
// the bridge. Built and shown on the GTK thread; the Shell operations may come from any thread.
// When the page's web process ends, the page is loaded again (three times a minute at most, then
// the window says the page stopped working).
class WindowShell final : public Shell {
 public:
  using CommandHandler =
      std::function<void(std::string command, std::string args_json, CommandReply reply)>;
  using FaultHandler = std::function<void(std::string text)>;

  // Opens the display, builds the window (not shown yet) and starts loading the page. With
  // automation the web view can be driven by WebKitWebDriver.
  static std::expected<std::unique_ptr<WindowShell>, std::string> create(EmbeddedBundle bundle,
                                                                         bool automation);
  ~WindowShell() override;
  WindowShell(const WindowShell&) = delete;
  WindowShell& operator=(const WindowShell&) = delete;

  // Where the page's invokes go; those that came earlier are passed on now.
  void set_command_handler(CommandHandler handler);

  // Told of every fault the page reports (CSP violations, uncaught errors and rejections), on the
  // GTK thread.
  void set_fault_handler(FaultHandler handler);

  // Told once when the page is gone for good (its web process ended more often than it may be
  // reloaded), on the GTK thread.
  void set_page_lost_handler(std::function<void()> handler);

  // Shows and focuses the window. The GTK loop ends when the window is gone.
  void show();

  // Events reach the page once per turn of the GTK loop, in one script, and only after the page
  // has run the previous one: what comes meanwhile waits, bounded (see EventQueue).
  void emit(std::string event, std::string payload_json) override;
  void begin_feed(std::uint64_t feed) override;
  void emit_feed(std::uint64_t feed, std::string event, std::string payload_json) override;
  void set_title(std::string title) override;
  void set_always_on_top(bool enabled, Done done) override;
  void close_window(Done done) override;

  struct Impl;

 private:
  explicit WindowShell(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace ostrel::gui
