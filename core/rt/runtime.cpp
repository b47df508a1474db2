#include "rt/runtime.hpp"

#include "config/logging.hpp"
#include "rt/task.hpp"

#include <asio/experimental/channel_error.hpp>
#include <asio/multiple_exceptions.hpp>
#include <asio/system_error.hpp>

#include <algorithm>
#include <mutex>
#include <vector>
#include <thread>

namespace ostrel::rt {

namespace {

std::mutex& pools_mutex() {
  static std::mutex m;
  return m;
}

std::vector<asio::thread_pool*>& pools() {
  static std::vector<asio::thread_pool*> all;
  return all;
}

}  // namespace

Runtime::Runtime(unsigned threads) : pool_(threads) {
  std::lock_guard lock(pools_mutex());
  pools().push_back(&pool_);
}

Runtime::~Runtime() {
  stop();
  std::lock_guard lock(pools_mutex());
  std::erase(pools(), &pool_);
}

void Runtime::stop() {
  pool_.stop();
  pool_.join();
}

unsigned Runtime::default_threads() {
  return std::clamp(std::thread::hardware_concurrency(), 2u, 4u);
}

namespace detail {

asio::any_io_executor pool_executor(const asio::any_io_executor& ex) {
  // A strand forwards the context query to the executor it wraps, so this finds the pool.
  auto* context = &asio::query(ex, asio::execution::context);
  std::lock_guard lock(pools_mutex());
  for (auto* pool : pools()) {
    if (static_cast<asio::execution_context*>(pool) == context) return pool->get_executor();
  }
  return ex;
}

namespace {

bool is_cancellation(std::exception_ptr error) {
  try {
    std::rethrow_exception(error);
  } catch (const asio::multiple_exceptions& group) {
    return is_cancellation(group.first_exception());
  } catch (const asio::system_error& e) {
    return e.code() == asio::error::operation_aborted ||
           e.code() == asio::experimental::error::channel_cancelled;
  } catch (...) {
    return false;
  }
}

}  // namespace

void report_task_failure(std::exception_ptr error) {
  if (is_cancellation(error)) return;
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    logging::gui().error("Task failed: {}", e.what());
  } catch (...) {
    logging::gui().error("Task failed with an unknown error");
  }
}

}  // namespace detail

}  // namespace ostrel::rt
