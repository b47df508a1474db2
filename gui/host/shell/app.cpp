#include "app.hpp"

#include <gtk/gtk.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <optional>
#include <string>
#include <utility>

#include "automation_option.hpp"
#include "config/logging.hpp"
#include "config/startup.hpp"
#include "host.hpp"
#include "shell_context.hpp"
#include "stack_thread.hpp"
#include "window_shell.hpp"

namespace ostrel::gui {

namespace {

constexpr const char* kApplicationId = "dev.ostrel.Varnet";
constexpr std::size_t kContextStackBytes = 8 * 1024 * 1024;
constexpr int kContextFailedStatus = 101;

[[noreturn]] void fatal(const std::string& text) {
  std::fprintf(stderr, "%s\n", text.c_str());
  std::exit(EXIT_FAILURE);
}

std::expected<ShellContext, std::string> build_context_on_large_stack() {
  std::optional<std::expected<ShellContext, std::string>> built;
  const bool ran = run_on_thread_with_stack(kContextStackBytes, [&built] {
    try {
      built = build_shell_context();
    } catch (const std::exception& e) {
      built = std::unexpected(std::string(e.what()));
    } catch (...) {
      built = std::unexpected(std::string("unknown failure"));
    }
  });
  if (!ran) fatal("unable to create thread with 8MiB stack");
  return std::move(*built);
}

}  // namespace

int run(int argc, char** argv) {
  // Set when WebKitWebDriver starts the program; nothing else about the command line changes.
  const bool automation = take_automation_option(argc, argv);
  auto startup = config::start(argc, argv);
  if (!startup) return EXIT_FAILURE;

  auto context = build_context_on_large_stack();
  if (!context) {
    std::fprintf(stderr, "the generated context failed during creation: %s\n",
                 context.error().c_str());
    return kContextFailedStatus;
  }

  g_set_prgname(kApplicationId);
  g_set_application_name("Varnet");
  auto shell = WindowShell::create(std::move(*context), automation);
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
  gtk_main();
  return EXIT_SUCCESS;
}

}  // namespace ostrel::gui
