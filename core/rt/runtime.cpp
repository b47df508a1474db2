/*
 * Ends the thread pool that tasks share and decides how a failed task is reported: the completion
 * handler in spawn() passes its exception to report_task_failure(), which drops cancellations and
 * logs the rest.
 */
#include "rt/runtime.hpp"

#include "logging/logging.hpp"
#include "rt/task.hpp"

#include <asio/experimental/channel_error.hpp>
#include <asio/multiple_exceptions.hpp>
#include <asio/system_error.hpp>

namespace ostrel::rt {

Runtime::Runtime() : pool_(1) {}

Runtime::~Runtime() { stop(); }

void Runtime::stop() {
  // join() alone would wait for outstanding work; stopping first limits the wait to a handler
  // already running.
  pool_.stop();
  pool_.join();
}

namespace detail {

namespace {

bool is_cancellation(std::exception_ptr error) {
  try {
    std::rethrow_exception(error);
  } catch (const asio::multiple_exceptions& group) {
    // A group is judged by its first exception alone.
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
