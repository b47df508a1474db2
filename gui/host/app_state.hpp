#pragma once

#include "book/depth_book.hpp"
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

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace ostrel::gui {

// Where connects go: the command line's host and port, until the page picks another port for
// this run (nothing is stored).
struct Endpoint {
  std::string host;
  std::uint16_t port = 0;
};

// Everything the host knows, shared by counted reference; each fact has one home.
//
// Locks, in the only order they are ever nested: connect_lock (one connect at a time), then
// feed_lock (starting or stopping a feed), then a task slot (depth_task, trades_task, held while
// its task is joined), then at most one of the fields below. Field locks are never nested: code
// that needs several (get_state, a snapshot of the book and the metrics) takes them one after
// another, so none waits while holding one.
struct AppState {
  AppState(asio::any_io_executor ex, config::Args args);

  const config::Args args;
  rt::Mutex<book::DepthBook> book;
  rt::Mutex<metrics::MetricsTracker> metrics;
  rt::Mutex<std::optional<std::string>> symbol;
  rt::Mutex<std::optional<CompanyInfoPayload>> company_info;
  rt::Mutex<std::optional<ibkr::VenueCoverage>> venue_coverage;
  rt::Mutex<std::optional<std::string>> tape_end;
  // Prints since the depth publisher last looked (it looks every 100 ms, drawing or not), as
  // price key -> (price, volume), for its measure of pulled and stacked liquidity. Bounded: while
  // no depth feed looks, a flood at ever new prices stops at kMaxRecentPrices.
  static constexpr std::size_t kMaxRecentPrices = 4096;
  rt::Mutex<std::unordered_map<std::int64_t, std::pair<double, std::int64_t>>> recent_prints;
  rt::Mutex<TapeMemory> tape;
  rt::Mutex<std::int32_t> ibkr_rows;
  rt::Mutex<std::uint64_t> depth;
  rt::Mutex<std::optional<rt::WatchSender<bool>>> stop_tx;
  rt::Mutex<std::optional<rt::TaskHandle>> depth_task;
  rt::Mutex<std::optional<rt::TaskHandle>> trades_task;
  rt::Mutex<> connect_lock;
  std::atomic<bool> depth_changed{false};

  // Raised by every action of the user that starts or stops a feed (connect, disconnect, a
  // deeper book, the start-up connect). A reconnect carries the value of the feed it replaces
  // and gives up once it has moved on.
  std::atomic<std::uint64_t> generation{0};
  // The source of feed numbers; the running feed is the status's.
  std::atomic<std::uint64_t> feed_counter{0};
  // Held while a feed is started or stopped, never across a gateway request: a disconnect and
  // the end of a connect are ordered by it.
  rt::Mutex<> feed_lock;
  // The last "connection-status" sent, for a page that loads later, and the home of whether a
  // feed runs and which: `connected` and `feed` (a stopped feed keeps its number, so that the
  // page can tell a new one).
  rt::Mutex<ConnectionStatusPayload> status;
  rt::Mutex<Endpoint> endpoint;
  // Wakes a waiting reconnect when the user acts.
  rt::Mutex<std::shared_ptr<rt::Notifier>> reconnect_wake;
  // The page's "Retry now": the waiting reconnect tries at once. Set only while the status reads
  // reconnecting; cleared by every try and every action of the user.
  std::atomic<bool> retry_requested{false};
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
