#include "app_state.hpp"

namespace ostrel::gui {

AppState::AppState(asio::any_io_executor ex, config::Args a)
    : args(std::move(a)),
      book(ex, std::string()),
      metrics(ex),
      symbol(ex),
      company_info(ex),
      venue_coverage(ex),
      tape_end(ex),
      recent_prints(ex),
      tape(ex),
      ibkr_rows(ex, args.ibkr_rows),
      depth(ex, args.depth),
      stop_tx(ex),
      depth_task(ex),
      trades_task(ex),
      connect_lock(ex),
      feed_lock(ex),
      status(ex),
      endpoint(ex, Endpoint{args.host, args.port}),
      reconnect_wake(ex) {}

}  // namespace ostrel::gui
