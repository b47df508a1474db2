#pragma once

#include <spdlog/details/log_msg.h>
#include <spdlog/sinks/base_sink.h>

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "config/logging.hpp"

namespace ostrel::testing {

// Routes both loggers into memory for the life of the object, then back to standard output.
// Lines read "INFO ostrel::ibkr: message": level without padding, no time.
class LogCapture {
 public:
  LogCapture() : sink_(std::make_shared<Sink>()) { logging::install(sink_); }
  ~LogCapture() { logging::install(); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<std::string> lines() const { return sink_->lines(); }
  void clear() { sink_->clear(); }

 private:
  class Sink final : public spdlog::sinks::base_sink<std::mutex> {
   public:
    std::vector<std::string> lines() const {
      std::lock_guard lock(lines_mutex_);
      return lines_;
    }
    void clear() {
      std::lock_guard lock(lines_mutex_);
      lines_.clear();
    }

   protected:
    void sink_it_(const spdlog::details::log_msg& msg) override {
      std::string line(level_text(msg.level));
      line += ' ';
      line.append(msg.logger_name.data(), msg.logger_name.size());
      line += ": ";
      line.append(msg.payload.data(), msg.payload.size());
      std::lock_guard lock(lines_mutex_);
      lines_.push_back(std::move(line));
    }
    void flush_() override {}

   private:
    static std::string_view level_text(spdlog::level::level_enum level) {
      switch (level) {
        case spdlog::level::trace:
          return "TRACE";
        case spdlog::level::debug:
          return "DEBUG";
        case spdlog::level::info:
          return "INFO";
        case spdlog::level::warn:
          return "WARN";
        default:
          return "ERROR";
      }
    }

    mutable std::mutex lines_mutex_;
    std::vector<std::string> lines_;
  };

  std::shared_ptr<Sink> sink_;
};

}  // namespace ostrel::testing
