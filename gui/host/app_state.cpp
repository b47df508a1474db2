/*
 * Builds the shared state from the arguments; args is initialized first because later members read
 * it.
 */
#include "app_state.hpp"

namespace ostrel::gui {

AppState::AppState(asio::any_io_executor ex, config::Args a)
    : args(std::move(a)),
      book(std::string()),
      ibkr_rows(args.ibkr_rows),
      depth(args.depth),
      connect_lock(ex),
      feed_lock(ex),
      endpoint{args.host, args.port} {}

}  // namespace ostrel::gui
