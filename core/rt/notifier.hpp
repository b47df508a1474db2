#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/associated_cancellation_slot.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/error.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>

#include <cstdint>
#include <memory>
#include <mutex>
#include <utility>

namespace ostrel::rt {

// An auto-reset event usable from any thread, for one waiter at a time. notify() coalesces:
// several notifications before a wait wake it once. Waiters re-check their condition after
// waking, which keeps the primitives built on it lossless.
//
// Written by hand rather than on a buffered Asio channel: in Asio 1.22 a cancelled receive on a
// buffered channel leaves it refusing every later try_send, which would silently break wake-ups
// after the first lost race.
class Notifier {
 public:
  explicit Notifier(asio::any_io_executor ex) : executor_(std::move(ex)) {}
  Notifier(const Notifier&) = delete;
  Notifier& operator=(const Notifier&) = delete;

  void notify() {
    std::unique_ptr<Waiter> waiter;
    {
      std::lock_guard lock(mutex_);
      if (!waiter_) {
        pending_ = true;
        return;
      }
      waiter = std::move(waiter_);
    }
    waiter->complete(asio::error_code());
  }

  // A task waits on it now (tests, to see a producer or consumer parked).
  bool waited_on() {
    std::lock_guard lock(mutex_);
    return waiter_ != nullptr;
  }

  asio::awaitable<void> wait() {
    co_await asio::async_initiate<decltype(asio::use_awaitable), void(asio::error_code)>(
        [this](auto handler) { start_wait(std::move(handler)); }, asio::use_awaitable);
  }

 private:
  struct Waiter {
    virtual ~Waiter() = default;
    virtual void complete(asio::error_code ec) = 0;
    std::uint64_t id = 0;
  };

  template <class Handler>
  struct WaiterFor final : Waiter {
    explicit WaiterFor(Handler h) : handler(std::move(h)) {}
    // Completion always goes through the handler's executor, never inline.
    void complete(asio::error_code ec) override {
      auto ex = asio::get_associated_executor(handler);
      auto slot = asio::get_associated_cancellation_slot(handler);
      asio::post(ex, [h = std::move(handler), slot, ec]() mutable {
        if (slot.is_connected()) slot.clear();
        std::move(h)(ec);
      });
    }
    Handler handler;
  };

  template <class Handler>
  void start_wait(Handler handler) {
    auto slot = asio::get_associated_cancellation_slot(handler);
    std::unique_ptr<Waiter> ready;
    {
      std::lock_guard lock(mutex_);
      auto waiter = std::make_unique<WaiterFor<Handler>>(std::move(handler));
      waiter->id = ++next_id_;
      if (pending_) {
        pending_ = false;
        ready = std::move(waiter);
      } else {
        if (slot.is_connected()) {
          slot.assign([this, id = waiter->id](asio::cancellation_type) { cancel(id); });
        }
        waiter_ = std::move(waiter);
      }
    }
    if (ready) ready->complete(asio::error_code());
  }

  void cancel(std::uint64_t id) {
    std::unique_ptr<Waiter> waiter;
    {
      std::lock_guard lock(mutex_);
      if (!waiter_ || waiter_->id != id) return;
      waiter = std::move(waiter_);
    }
    waiter->complete(asio::error::operation_aborted);
  }

  asio::any_io_executor executor_;
  std::mutex mutex_;
  bool pending_ = false;
  std::uint64_t next_id_ = 0;
  std::unique_ptr<Waiter> waiter_;
};

}  // namespace ostrel::rt
