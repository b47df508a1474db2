#include "logging/logging.hpp"

#include <fmt/format.h>
#include <spdlog/formatter.h>
#include <spdlog/sinks/ansicolor_sink.h>
#include <spdlog/sinks/dist_sink.h>
#include <spdlog/spdlog.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <exception>
#include <iterator>
#include <string_view>

namespace ostrel::logging {

namespace {

std::string_view level_text(spdlog::level::level_enum level) {
  switch (level) {
    case spdlog::level::trace:
      return "TRACE";
    case spdlog::level::debug:
      return "DEBUG";
    case spdlog::level::info:
      return " INFO";
    case spdlog::level::warn:
      return " WARN";
    default:
      return "ERROR";
  }
}

// No message is written longer than this, whatever outside text it carries.
constexpr std::size_t kMaxMessageBytes = 4096;

// 2026-01-02T03:04:05.123456Z  INFO ostrel_gui: message
class LineFormatter final : public spdlog::formatter {
 public:
  void format(const spdlog::details::log_msg& msg, spdlog::memory_buf_t& dest) override {
    using namespace std::chrono;
    const auto since_epoch = msg.time.time_since_epoch();
    const auto whole = floor<seconds>(since_epoch);
    const auto micros = duration_cast<microseconds>(since_epoch - whole).count();
    const std::time_t seconds_since_epoch = static_cast<std::time_t>(whole.count());
    std::tm utc{};
    gmtime_r(&seconds_since_epoch, &utc);

    auto out = std::back_inserter(dest);
    fmt::format_to(out, "{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}Z ", utc.tm_year + 1900,
                   utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec, micros);
    // The colour sink paints this range.
    msg.color_range_start = dest.size();
    const std::string_view level = level_text(msg.level);
    dest.append(level.data(), level.data() + level.size());
    msg.color_range_end = dest.size();
    fmt::format_to(out, " {}: ", fmt::string_view(msg.logger_name.data(), msg.logger_name.size()));
    std::size_t size = msg.payload.size();
    if (size > kMaxMessageBytes) {
      // Cut on a character boundary and say so.
      size = kMaxMessageBytes;
      while (size > 0 && (static_cast<unsigned char>(msg.payload.data()[size]) & 0xC0) == 0x80) {
        --size;
      }
      dest.append(msg.payload.data(), msg.payload.data() + size);
      fmt::format_to(out, " ... ({} bytes cut)", msg.payload.size() - size);
    } else {
      dest.append(msg.payload.data(), msg.payload.data() + size);
    }
    dest.push_back('\n');
  }

  std::unique_ptr<spdlog::formatter> clone() const override {
    return std::make_unique<LineFormatter>();
  }
};

bool colour_wanted() {
  const char* no_color = std::getenv("NO_COLOR");
  return no_color == nullptr || *no_color == '\0';
}

spdlog::sink_ptr stdout_sink() {
  using Sink = spdlog::sinks::ansicolor_stdout_sink_mt;
  return std::make_shared<Sink>(colour_wanted() ? spdlog::color_mode::always
                                                : spdlog::color_mode::never);
}

std::shared_ptr<spdlog::logger> make_logger(std::string name, spdlog::sink_ptr sink) {
  auto logger = std::make_shared<spdlog::logger>(std::move(name), std::move(sink));
  logger->set_level(spdlog::level::info);
  // Readers of a child's standard output must see every line as it is written.
  logger->flush_on(spdlog::level::trace);
  return logger;
}

// The loggers live for the whole process and only their one shared sink is ever swapped, so a
// reference from gui() or ibkr() stays valid across install() calls made by any thread.
struct Loggers {
  std::shared_ptr<spdlog::sinks::dist_sink_mt> switch_sink =
      std::make_shared<spdlog::sinks::dist_sink_mt>();
  std::shared_ptr<spdlog::logger> gui = make_logger("ostrel_gui", switch_sink);
  std::shared_ptr<spdlog::logger> ibkr = make_logger("ostrel::ibkr", switch_sink);
  std::shared_ptr<spdlog::logger> record = make_logger("ostrel::record", switch_sink);
};

void attach(Loggers& loggers, spdlog::sink_ptr sink) {
  sink->set_level(spdlog::level::trace);
  sink->set_formatter(line_formatter());
  loggers.switch_sink->set_sinks({std::move(sink)});
  spdlog::set_default_logger(loggers.gui);
}

Loggers& loggers() {
  // Never destroyed: threads may still log while static destructors run.
  static Loggers* instance = [] {
    auto* created = new Loggers;
    attach(*created, stdout_sink());
    return created;
  }();
  return *instance;
}

}  // namespace

bool install() {
  try {
    return install(stdout_sink());
  } catch (const std::exception&) {
    return false;
  }
}

bool install(spdlog::sink_ptr sink) {
  if (!sink) return false;
  try {
    attach(loggers(), std::move(sink));
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

std::unique_ptr<spdlog::formatter> line_formatter() { return std::make_unique<LineFormatter>(); }

spdlog::logger& gui() { return *loggers().gui; }

spdlog::logger& ibkr() { return *loggers().ibkr; }

spdlog::logger& record() { return *loggers().record; }

}  // namespace ostrel::logging
