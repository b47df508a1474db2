#pragma once

#include <spdlog/formatter.h>
#include <spdlog/logger.h>
#include <spdlog/sinks/sink.h>

#include <memory>

namespace ostrel::logging {

// Installs the process-wide loggers on standard output at a fixed maximum level INFO, with
// colour codes unless NO_COLOR is set to a non-empty value. Returns false when they cannot be
// installed.
bool install();

// Same, writing to the given sink (tests). Colour is off.
bool install(spdlog::sink_ptr sink);

// The log targets; install() must have run (otherwise a stdout logger is installed lazily).
spdlog::logger& gui();     // "ostrel_gui"
spdlog::logger& ibkr();    // "ostrel::ibkr"
spdlog::logger& record();  // "ostrel::record"

// The line layout every installed sink gets: "2026-01-02T03:04:05.123456Z  INFO ostrel_gui: text",
// UTC, with the level marked as the colour range for colour sinks.
std::unique_ptr<spdlog::formatter> line_formatter();

}  // namespace ostrel::logging
