#include "app.hpp"

#include <glib-unix.h>
#include <gtk/gtk.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "automation_option.hpp"
#include "config/startup.hpp"
#include "embedded_bundle.hpp"
#include "host.hpp"
#include "logging/logging.hpp"
#include "product.hpp"
#include "stack_thread.hpp"
#include "window_shell.hpp"

namespace ostrel::gui {

namespace {

constexpr std::size_t kContextStackBytes = 8 * 1024 * 1024;
constexpr int kContextFailedStatus = 101;

[[noreturn]] void fatal(const std::string& text) {
  std::fprintf(stderr, "%s\n", text.c_str());
  std::exit(EXIT_FAILURE);
}

std::expected<EmbeddedBundle, std::string> load_bundle_on_large_stack() {
  std::optional<std::expected<EmbeddedBundle, std::string>> built;
  const bool ran = run_on_thread_with_stack(kContextStackBytes, [&built] {
    try {
      built = load_embedded_bundle();
    } catch (const std::exception& e) {
      built = std::unexpected(std::string(e.what()));
    } catch (...) {
      built = std::unexpected(std::string("unknown failure"));
    }
  });
  if (!ran) fatal("unable to create thread with 8MiB stack");
  return std::move(*built);
}

// A request to end (Ctrl+C, kill, the terminal gone) ends the loop as closing the window does,
// so that what the program holds, a recording above all, is closed whole.
gboolean end_on_signal(gpointer name) {
  logging::gui().info("{}: closing", static_cast<const char*>(name));
  gtk_main_quit();
  return G_SOURCE_CONTINUE;
}

std::vector<guint> end_on_signals() {
  std::vector<guint> sources;
  for (const auto& [signal, name] : {std::pair{SIGINT, "SIGINT"}, std::pair{SIGTERM, "SIGTERM"},
                                     std::pair{SIGHUP, "SIGHUP"}}) {
    // One ignored on purpose (nohup, a shell's background job) stays ignored.
    struct sigaction now {};
    if (sigaction(signal, nullptr, &now) == 0 && now.sa_handler == SIG_IGN) continue;
    sources.push_back(g_unix_signal_add(signal, end_on_signal, const_cast<char*>(name)));
  }
  return sources;
}

}  // namespace

int run(int argc, char** argv) {
  // Set when WebKitWebDriver starts the program; nothing else about the command line changes.
  const bool automation = take_automation_option(argc, argv);
  auto startup = config::start(argc, argv);
  if (!startup) return EXIT_FAILURE;

  auto bundle = load_bundle_on_large_stack();
  if (!bundle) {
    std::fprintf(stderr, "the generated context failed during creation: %s\n",
                 bundle.error().c_str());
    return kContextFailedStatus;
  }

  g_set_prgname(kApplicationId);
  g_set_application_name(kProductName);
  auto shell = WindowShell::create(std::move(*bundle), automation);
  if (!shell) fatal("error while running the application: " + shell.error());

  Host host(std::move(startup->args), **shell);
  (*shell)->set_command_handler(
      [&host](std::string command, std::string args_json, CommandReply reply) {
        host.invoke(std::move(command), std::move(args_json), std::move(reply));
      });
  (*shell)->set_fault_handler(
      [](const std::string& text) { logging::gui().warn("page fault: {}", text); });
  // Nobody sees a feed without its page: it stops instead of running for nothing.
  (*shell)->set_page_lost_handler([&host] {
    logging::gui().warn("The page is gone for good; stopping the feed");
    host.invoke("disconnect", "{}", [](bool, std::string) {});
  });
  if (startup->notice) host.show_notice(*startup->notice);
  host.auto_connect(startup->symbol);
  (*shell)->show();
  const auto signal_sources = end_on_signals();
  gtk_main();
  // A second request while closing ends the process at once: the signals act as by default again.
  for (const guint source : signal_sources) g_source_remove(source);
  return EXIT_SUCCESS;
}

}  // namespace ostrel::gui
