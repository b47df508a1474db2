#include "host.hpp"

#include "app_state.hpp"
#include "commands.hpp"
#include "connect_flow.hpp"
#include "logging/logging.hpp"
#include "record_option.hpp"
#include "rt/runtime.hpp"
#include "symbol.hpp"

#include <asio/post.hpp>

namespace ostrel::gui {

struct Host::Impl {
  Impl(config::Args args, Shell& shell)
      : state(std::make_shared<AppState>(runtime.executor(), std::move(args))),
        app{&shell, runtime.executor()} {
    open_recording(app, *state);
  }

  // Declared first so it is destroyed last: stopping it ends every task before the state goes.
  rt::Runtime runtime;
  std::shared_ptr<AppState> state;
  AppHandle app;
};

Host::Host(config::Args args, Shell& shell) : impl_(std::make_unique<Impl>(std::move(args), shell)) {}

Host::~Host() {
  impl_->runtime.stop();
  // A feed still running at the end keeps the recorder alive past the state: the file is made
  // whole here, once nothing can hand it frames any more.
  if (impl_->state->recorder) impl_->state->recorder->close();
}

void Host::invoke(std::string command, std::string args_json, CommandReply reply) {
  auto task = bind_command(impl_->app, impl_->state, command, args_json);
  if (!task) {
    asio::post(impl_->runtime.executor(),
               [reply = std::move(reply), error = std::move(task.error())]() { reply(false, error); });
    return;
  }
  rt::spawn(impl_->runtime.executor(),
            [task = std::move(*task), reply = std::move(reply)]() -> asio::awaitable<void> {
              CommandResult result;
              try {
                result = co_await task();
              } catch (const std::exception& e) {
                // A failure inside a handler must still answer the page.
                result = std::unexpected(std::string("internal error: ") + e.what());
              }
              if (result) {
                reply(true, std::move(*result));
              } else {
                reply(false, std::move(result.error()));
              }
            });
}

void Host::show_notice(std::string text) {
  // A page that loads reads it with the state.
  asio::post(impl_->runtime.executor(), [state = impl_->state, text = std::move(text)]() mutable {
    state->status.reason = std::move(text);
  });
}

void Host::auto_connect(const std::optional<std::string>& symbol) {
  if (!symbol) return;
  std::string normalized = normalize_symbol(*symbol);
  if (normalized.empty()) return;
  rt::spawn(impl_->runtime.executor(),
            [app = impl_->app, state = impl_->state,
             normalized = std::move(normalized)]() -> asio::awaitable<void> {
              auto result = co_await connect_inner(app, state, normalized);
              if (!result) logging::gui().error("Auto-connect failed: {}", result.error());
            });
}

}  // namespace ostrel::gui
