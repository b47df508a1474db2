#include "config/args.hpp"

#include <CLI/CLI.hpp>
#include <algorithm>
#include <charconv>
#include <string>
#include <string_view>
#include <type_traits>

namespace ostrel::config {

namespace {

// Strict decimal: an optional sign ('-' only for signed types), then digits and nothing else.
// CLI11's own conversion also takes hex and octal, skips leading blanks and wraps "-1" or an
// overflowing value into an unsigned.
template <typename T>
bool parse_decimal(std::string_view text, T& out) {
  std::string_view digits = text;
  if (digits.starts_with('+')) {
    digits.remove_prefix(1);
    text = digits;
  } else if (std::is_signed_v<T> && digits.starts_with('-')) {
    digits.remove_prefix(1);
  }
  if (digits.empty() || !std::ranges::all_of(digits, [](char c) { return c >= '0' && c <= '9'; })) {
    return false;
  }
  const char* last = text.data() + text.size();
  auto [end, error] = std::from_chars(text.data(), last, out);
  return error == std::errc{} && end == last;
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

Args parse_args(int argc, const char* const* argv) {
  Args args = default_args();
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
  } catch (const CLI::Error&) {
    return default_args();
  }

  if (symbol_option->count() > 0) args.symbol = symbol;
  if (host_option->count() > 0) args.host = host;
  if (record_option->count() > 0) {
    if (record.empty()) return default_args();
    args.record = record;
  }
  bool ok = true;
  if (port_option->count() > 0) ok = ok && parse_decimal(port, args.port);
  if (client_id_option->count() > 0) ok = ok && parse_decimal(client_id, args.client_id);
  if (rows_option->count() > 0) ok = ok && parse_decimal(ibkr_rows, args.ibkr_rows);
  if (depth_option->count() > 0) ok = ok && parse_decimal(depth, args.depth);
  return ok ? args : default_args();
}

}  // namespace ostrel::config
