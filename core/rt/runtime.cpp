#include "rt/runtime.hpp"

#include "logging/logging.hpp"
#include "rt/task.hpp"

#include <asio/experimental/channel_error.hpp>
#include <asio/multiple_exceptions.hpp>
#include <asio/system_error.hpp>

#include <asio/io_context.hpp>
#include <asio/strand.hpp>

#include <algorithm>
#include <thread>
#include <typeinfo>

namespace ostrel::rt {

Runtime::Runtime(unsigned threads) : pool_(threads) {}

Runtime::~Runtime() { stop(); }

void Runtime::stop() {
  pool_.stop();
  pool_.join();
}

unsigned Runtime::default_threads() {
  return std::clamp(std::thread::hardware_concurrency(), 2u, 4u);
}

namespace detail {

namespace {

// The executor inside `ex` when it is a T. This Asio's target<T>() casts without looking.
template <class T>
const T* held_as(const asio::any_io_executor& ex) {
  return ex.target_type() == typeid(T) ? ex.target<T>() : nullptr;
}

}  // namespace

asio::any_io_executor pool_executor(asio::any_io_executor ex) {
  for (;;) {
    if (const auto* s = held_as<asio::strand<asio::any_io_executor>>(ex)) {
      ex = s->get_inner_executor();
    } else if (const auto* p = held_as<asio::strand<asio::thread_pool::executor_type>>(ex)) {
      ex = p->get_inner_executor();
    } else if (const auto* c = held_as<asio::strand<asio::io_context::executor_type>>(ex)) {
      ex = c->get_inner_executor();
    } else {
      return ex;
    }
  }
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
