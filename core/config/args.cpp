#include "config/args.hpp"

#include <fmt/format.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <charconv>
#include <limits>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "logging/printable.hpp"

namespace ostrel::config {

namespace {

// A piece of the command line as the message quotes it: one line, and short.
std::string excerpt(std::string_view text, std::size_t max_bytes = 40) {
  if (text.size() <= max_bytes) return logging::printable(text);
  return logging::printable(text.substr(0, max_bytes)) + "...";
}

// Strict decimal: an optional sign ('-' only for signed types), then digits and nothing else.
// CLI11's own conversion also takes hex and octal, skips leading blanks and wraps "-1" or an
// overflowing value into an unsigned. Yields why the text is refused, or nothing.
template <typename T>
std::optional<std::string> parse_decimal(std::string_view name, std::string_view text, T& out) {
  std::string_view digits = text;
  bool negative = false;
  if (digits.starts_with('+') || digits.starts_with('-')) {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty() || !std::ranges::all_of(digits, [](char c) { return c >= '0' && c <= '9'; })) {
    return fmt::format("{} {} is not a whole number", name, excerpt(text));
  }
  // A sign the type cannot have is a number out of its range ("-0" included, as before).
  const std::string_view number = negative ? text : digits;
  const char* last = number.data() + number.size();
  auto [end, error] = std::from_chars(number.data(), last, out);
  if ((negative && !std::is_signed_v<T>) || error != std::errc{} || end != last) {
    return fmt::format("{} {} is out of range ({} to {})", name, excerpt(text),
                       std::numeric_limits<T>::min(), std::numeric_limits<T>::max());
  }
  return std::nullopt;
}

// CLI11's failures in our words.
std::string reason_of(const CLI::Error& e, const CLI::App& app) {
  if (dynamic_cast<const CLI::CallForHelp*>(&e) != nullptr) {
    return "--help is not read here (man ostrel lists the options)";
  }
  if (dynamic_cast<const CLI::ExtrasError*>(&e) != nullptr) {
    std::vector<std::string> extra = app.remaining();
    std::string joined;
    for (const std::string& arg : extra) joined += (joined.empty() ? "" : " ") + arg;
    return fmt::format("unexpected {} {}", extra.size() == 1 ? "argument" : "arguments",
                       excerpt(joined));
  }
  // CLI11's own texts name the option and its count, no more of the command line.
  return excerpt(e.what(), 120);
}

}  // namespace

Args default_args() {
  return Args{
      .symbol = std::nullopt,
      .host = OSTREL_DEFAULT_HOST,
      .port = 30401,
      .client_id = 1100,
      .ibkr_rows = 10,
      .depth = 7,
      .record = std::nullopt,
  };
}

std::string ignored_line(const std::string& reason) {
  return fmt::format("Command line ignored: {}; started with the defaults", reason);
}

Args parse_args(int argc, const char* const* argv) { return parse_command_line(argc, argv).args; }

ParsedArgs parse_command_line(int argc, const char* const* argv) {
  Args args = default_args();
  const auto refuse = [](std::string reason) {
    return ParsedArgs{default_args(), std::move(reason)};
  };
  CLI::App app("Level II market depth viewer", "ostrel");
  app.set_help_flag("--help", "Print help");

  std::string symbol;
  std::string host;
  std::string port;
  std::string client_id;
  std::string ibkr_rows;
  std::string depth;
  std::string record;
  auto* symbol_option =
      app.add_option("SYMBOL", symbol,
                     "Stock symbol (e.g. ABAT). Optional for GUI — prompts if omitted")
          ->type_name("SYMBOL");
  auto* host_option = app.add_option("--host", host, "IBKR host")->type_name("HOST");
  auto* port_option = app.add_option("--port", port, "IBKR port")->type_name("PORT");
  auto* client_id_option =
      app.add_option("--client-id", client_id, "IBKR client ID")->type_name("CLIENT_ID");
  auto* rows_option =
      app.add_option("--ibkr-rows", ibkr_rows, "Number of depth rows to request from IBKR")
          ->type_name("IBKR_ROWS");
  auto* depth_option =
      app.add_option("--depth", depth, "Initial display depth (runtime-adjustable with +/- keys)")
          ->type_name("DEPTH");

  auto* record_option =
      app.add_option("--record", record, "Record every gateway frame of this run into FILE")
          ->type_name("FILE");

  try {
    app.parse(argc, argv);
  } catch (const CLI::Error& e) {
    return refuse(reason_of(e, app));
  }

  if (symbol_option->count() > 0) args.symbol = symbol;
  if (host_option->count() > 0) args.host = host;
  if (record_option->count() > 0) {
    if (record.empty()) return refuse("--record needs a file name");
    args.record = record;
  }
  std::optional<std::string> refused;
  if (!refused && port_option->count() > 0) refused = parse_decimal("--port", port, args.port);
  if (!refused && client_id_option->count() > 0) {
    refused = parse_decimal("--client-id", client_id, args.client_id);
  }
  if (!refused && rows_option->count() > 0) {
    refused = parse_decimal("--ibkr-rows", ibkr_rows, args.ibkr_rows);
  }
  if (!refused && depth_option->count() > 0) refused = parse_decimal("--depth", depth, args.depth);
  if (refused) return refuse(std::move(*refused));
  return ParsedArgs{std::move(args), std::nullopt};
}

}  // namespace ostrel::config
