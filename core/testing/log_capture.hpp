#pragma once

#include <spdlog/details/log_msg.h>
#include <spdlog/sinks/base_sink.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "logging/logging.hpp"

namespace ostrel::testing {

// Routes both loggers into memory for the life of the object, then back to standard output.
// Lines read "INFO ostrel::ibkr: message": the program's own lines without the time and the
// level's padding.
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
    // The program's own line layout (install() gives every sink its formatter), without the
    // time and the level's padding.
    void sink_it_(const spdlog::details::log_msg& msg) override {
      spdlog::memory_buf_t formatted;
      formatter_->format(msg, formatted);
      std::string_view line(formatted.data(), formatted.size());
      line.remove_prefix(std::min(line.find(' ') + 1, line.size()));
      line.remove_prefix(std::min(line.find_first_not_of(' '), line.size()));
      if (line.ends_with('\n')) line.remove_suffix(1);
      std::lock_guard lock(lines_mutex_);
      lines_.emplace_back(line);
    }
    void flush_() override {}

   private:
    mutable std::mutex lines_mutex_;
    std::vector<std::string> lines_;
  };

  std::shared_ptr<Sink> sink_;
};

}  // namespace ostrel::testing
