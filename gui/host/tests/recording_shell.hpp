#pragma once

#include "shell_interface.hpp"

#include <nlohmann/json.hpp>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace ostrel::gui::testing {

// A window system that records what the host asks of it.
class RecordingShell : public Shell {
 public:
  struct Event {
    std::string name;
    std::string json;
    std::chrono::steady_clock::time_point at;
    std::uint64_t feed = 0;  // the feed that emitted it; 0 for plain events
    nlohmann::json payload() const { return nlohmann::json::parse(json); }
  };

  void emit(std::string event, std::string payload_json) override {
    std::lock_guard lock(mutex_);
    events_.push_back({std::move(event), std::move(payload_json), std::chrono::steady_clock::now()});
    changed_.notify_all();
  }
  void begin_feed(std::uint64_t feed) override {
    {
      std::lock_guard lock(mutex_);
      feed_ = feed;
    }
    if (on_begin_feed) on_begin_feed(feed);
  }
  // Like the window, keeps what a stopped feed emits from the page, but counts and keeps it.
  // Nothing waits for delivery here, and the flow ends a feed's publishers before it switches
  // feeds: whatever lands here came from a publisher still running after its feed was stopped.
  void emit_feed(std::uint64_t feed, std::string event, std::string payload_json) override {
    std::lock_guard lock(mutex_);
    Event e{std::move(event), std::move(payload_json), std::chrono::steady_clock::now(), feed};
    if (feed != feed_) {
      late_.push_back(std::move(e));
      changed_.notify_all();
      return;
    }
    events_.push_back(std::move(e));
    changed_.notify_all();
  }
  std::uint64_t dropped() const {
    std::lock_guard lock(mutex_);
    return late_.size();
  }
  // What dropped() counted, for a failure's message: "feed N name" per event.
  std::string late_names() const {
    std::lock_guard lock(mutex_);
    std::string out;
    for (const auto& e : late_) {
      out += "feed " + std::to_string(e.feed) + " " + e.name + "; ";
    }
    return out;
  }
  void set_title(std::string title) override {
    std::lock_guard lock(mutex_);
    if (has_window) titles_.push_back(std::move(title));
    changed_.notify_all();
  }
  void set_always_on_top(bool enabled, Done done) override {
    {
      std::lock_guard lock(mutex_);
      always_on_top_ = enabled;
    }
    done(refuse_window_ops ? std::optional<std::string>("window refused") : std::nullopt);
  }
  void close_window(Done done) override {
    {
      std::lock_guard lock(mutex_);
      closed_ = true;
    }
    done(refuse_window_ops ? std::optional<std::string>("window refused") : std::nullopt);
  }

  std::vector<Event> events(const std::string& name = {}) const {
    std::lock_guard lock(mutex_);
    std::vector<Event> out;
    for (const auto& e : events_) {
      if (name.empty() || e.name == name) out.push_back(e);
    }
    return out;
  }
  std::vector<std::string> titles() const {
    std::lock_guard lock(mutex_);
    return titles_;
  }
  std::optional<bool> always_on_top() const {
    std::lock_guard lock(mutex_);
    return always_on_top_;
  }
  bool closed() const {
    std::lock_guard lock(mutex_);
    return closed_;
  }
  void clear() {
    std::lock_guard lock(mutex_);
    events_.clear();
    titles_.clear();
  }

  // Waits until pred(events) holds or the timeout passes; returns whether it held.
  bool wait_for(const std::function<bool(const std::vector<Event>&)>& pred,
                std::chrono::milliseconds timeout = std::chrono::seconds(10)) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return pred(events_); });
  }

  bool has_window = true;
  bool refuse_window_ops = false;
  // Called after each switch of the shown feed, from the flow's thread (set before the host
  // starts).
  std::function<void(std::uint64_t feed)> on_begin_feed;

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<Event> events_;
  std::vector<std::string> titles_;
  std::optional<bool> always_on_top_;
  bool closed_ = false;
  std::uint64_t feed_ = 0;
  std::vector<Event> late_;
};

}  // namespace ostrel::gui::testing
