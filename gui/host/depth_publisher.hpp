#pragma once

#include "app_state.hpp"
#include "book/level_flow.hpp"
#include "depth_source.hpp"
#include "feed.hpp"
#include "ibkr/depth.hpp"
#include "rt/channel.hpp"
#include "rt/interval.hpp"
#include "rt/watch.hpp"

#include <asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

namespace ostrel::gui {

inline constexpr std::chrono::milliseconds kEmitPeriod{100};

// Applies every depth update to the shared book as it arrives and, on a 100 ms grid, sends the
// page one "depth-update" when the book or the display depth changed (and once a second while
// pulled/stacked marks show, so that they expire on a still book); link changes go to
// `link_changed`. When the display depth needs more rows than the request in place, it asks the
// feed's connection anew (`source`), once the depth has stood still for a moment; a request the
// gateway refuses falls back to the last row count it took. Returns when the flow stops it or
// the stream ends, saying which; what follows is the flow's to decide. The grid runs on the
// steady clock unless a test hands in its own.
asio::awaitable<FeedEnd> run_depth_publisher(AppHandle app, std::shared_ptr<AppState> state,
                                             FeedContext feed, DepthSource source,
                                             rt::WatchReceiver<bool> stop_rx,
                                             LinkChanged link_changed = nullptr,
                                             std::shared_ptr<rt::TickClock> clock = nullptr);

// The payload of one emission at the given display depth; steps the metrics once (or, with
// `figures`, repeats that drawing's) and, with a `flow`, measures the levels' pulled and stacked
// liquidity at `at` (the publisher hands the flow the noted prints on every tick, drawn or not).
DepthUpdatePayload snapshot_depth(
    AppState& state, std::uint64_t depth, book::LevelFlow* flow = nullptr,
    book::LevelFlow::Clock::time_point at = book::LevelFlow::Clock::now(),
    const DepthUpdatePayload* figures = nullptr);

}  // namespace ostrel::gui
