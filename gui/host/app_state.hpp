#pragma once

#include "book/depth_book.hpp"
#include "book/priced_volumes.hpp"
#include "config/args.hpp"
#include "metrics/metrics_tracker.hpp"
#include "payloads.hpp"
#include "product.hpp"
#include "reconnect_pace.hpp"
#include "record/recorder.hpp"
#include "rt/mutex.hpp"
#include "rt/notifier.hpp"
#include "rt/task.hpp"
#include "rt/watch.hpp"
#include "shell_interface.hpp"
#include "tape_memory.hpp"

#include <asio/any_io_executor.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>

namespace ostrel::gui {

// Where connects go: the command line's host and port, until the page picks another port for
// this run (nothing is stored).
struct Endpoint {
  std::string host;
  std::uint16_t port = 0;
};

// Everything the host knows, shared by counted reference; each fact has one home.
//
// Only the host's tasks touch it, and they all run on the runtime's one thread (rt::Runtime):
// a task is never interrupted between two waits, so the facts need no locks. Other threads (the
// window's, the recorder's writer, a test's) reach it only through a post onto that thread.
//
// Two locks remain, for orders that span waits: connect_lock keeps connects from overlapping
// (a connect waits for the gateway for seconds), and feed_lock orders the start and stop of a
// feed (which wait for its tasks to end) against a disconnect or a feed's end. connect_lock is
// taken before feed_lock, never after it.
struct AppState {
  AppState(asio::any_io_executor ex, config::Args args);

  const config::Args args;
  book::DepthBook book;
  metrics::MetricsTracker metrics;
  std::optional<std::string> symbol;
  std::optional<CompanyInfoPayload> company_info;
  std::optional<ibkr::VenueCoverage> venue_coverage;
  std::optional<std::string> tape_end;
  // Prints since the depth publisher last looked (it looks every 100 ms, drawing or not), merged
  // by price, for its measure of pulled and stacked liquidity.
  book::PricedVolumes recent_prints;
  TapeMemory tape;
  std::int32_t ibkr_rows;
  std::uint64_t depth;
  // The running feed's stop signal and tasks; set and cleared under feed_lock.
  std::optional<rt::WatchSender<bool>> stop_tx;
  std::optional<rt::TaskHandle> depth_task;
  std::optional<rt::TaskHandle> trades_task;
  rt::Mutex<> connect_lock;
  bool depth_changed = false;

  // Raised by every action of the user that starts or stops a feed (connect, disconnect, a
  // deeper book, the start-up connect). A reconnect carries the value of the feed it replaces
  // and gives up once it has moved on.
  std::uint64_t generation = 0;
  // The source of feed numbers; the running feed is the status's.
  std::uint64_t feed_counter = 0;
  // Held while a feed is started or stopped, never across a gateway request: a disconnect and
  // the end of a connect are ordered by it.
  rt::Mutex<> feed_lock;
  // The last "connection-status" sent, for a page that loads later, and the home of whether a
  // feed runs and which: `connected` and `feed` (a stopped feed keeps its number, so that the
  // page can tell a new one).
  ConnectionStatusPayload status;
  Endpoint endpoint;
  // Wakes a waiting reconnect when the user acts.
  std::shared_ptr<rt::Notifier> reconnect_wake;
  // The page's "Retry now": the waiting reconnect tries at once. Set only while the status reads
  // reconnecting; cleared by every try and every action of the user.
  bool retry_requested = false;
  // The backoff of reconnects, across the feeds a misbehaving gateway keeps dropping.
  ReconnectPace reconnect_pace;
  // With --record, the recording every connection writes into, or why it could not start; one
  // of them is set once before any task runs.
  std::shared_ptr<record::Recorder> recorder;
  std::optional<record::RecorderStatus> recording_refused;

  std::optional<record::RecorderStatus> recording() const {
    if (!recorder) return recording_refused;
    return recorder->status();
  }
};

// The application handle handed to tasks: the window system and the runtime the tasks run on.
struct AppHandle {
  Shell* shell = nullptr;
  asio::any_io_executor executor;

  void emit(std::string event, std::string payload_json) const {
    shell->emit(std::move(event), std::move(payload_json));
  }
  void emit_feed(std::uint64_t feed, std::string event, std::string payload_json) const {
    shell->emit_feed(feed, std::move(event), std::move(payload_json));
  }
};


}  // namespace ostrel::gui
