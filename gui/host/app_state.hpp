#pragma once

#include "book/depth_book.hpp"
#include "config/args.hpp"
#include "metrics/metrics_tracker.hpp"
#include "payloads.hpp"
#include "rt/mutex.hpp"
#include "rt/task.hpp"
#include "rt/watch.hpp"
#include "shell.hpp"

#include <asio/any_io_executor.hpp>

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>

namespace ostrel::gui {

// Everything the host knows, shared by counted reference. Each field has its own lock; code holds
// one at a time (get_state takes five in a fixed order, the connect flow holds connect_lock).
struct AppState {
  AppState(asio::any_io_executor ex, config::Args args);

  const config::Args args;
  rt::Mutex<book::DepthBook> book;
  rt::Mutex<metrics::MetricsTracker> metrics;
  rt::Mutex<bool> connected;
  rt::Mutex<std::optional<std::string>> symbol;
  rt::Mutex<std::optional<CompanyInfoPayload>> company_info;
  rt::Mutex<std::int32_t> ibkr_rows;
  rt::Mutex<std::uint64_t> depth;
  rt::Mutex<std::optional<rt::WatchSender<bool>>> stop_tx;
  rt::Mutex<std::optional<rt::TaskHandle>> depth_task;
  rt::Mutex<std::optional<rt::TaskHandle>> trades_task;
  rt::Mutex<> connect_lock;
  std::atomic<bool> depth_changed{false};
};

// The application handle handed to tasks: the window system and the runtime the tasks run on.
struct AppHandle {
  Shell* shell = nullptr;
  asio::any_io_executor executor;

  void emit(std::string event, std::string payload_json) const {
    shell->emit(std::move(event), std::move(payload_json));
  }
};

inline constexpr const char* kMainWindow = "main";
inline constexpr const char* kProductName = "Varnet";

}  // namespace ostrel::gui
