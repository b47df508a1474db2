#include "ibkr/company_info.hpp"

#include <cmath>
#include <limits>
#include <utility>

#include "ibkr/client.hpp"
#include "ibkr/wire/contract.hpp"
#include "logging/logging.hpp"
#include "logging/printable.hpp"

namespace ostrel::ibkr {

namespace {

constexpr std::size_t kMaxTextChars = 256;

}  // namespace

asio::awaitable<std::optional<CompanyInfo>> fetch_company_info(std::shared_ptr<Client> client,
                                                               std::string symbol) {
  auto& log = logging::ibkr();
  auto details = co_await client->contract_details(wire::stock_contract(symbol));
  if (!details) {
    log.warn("Failed to fetch contract details for {}: {}", symbol,
             logging::printable(details.error().text));
    co_return std::nullopt;
  }
  if (details->empty()) {
    log.warn("No contract details found for {}", symbol);
    co_return std::nullopt;
  }
  // The gateway's texts go to the page and the log: cut to a line's worth, and stripped of
  // anything that could forge a line or reorder what follows.
  const auto& first = details->front();
  CompanyInfo info{.long_name = logging::display_text(first.long_name, kMaxTextChars),
                   .industry = logging::display_text(first.industry, kMaxTextChars),
                   .category = logging::display_text(first.category, kMaxTextChars),
                   .min_tick = std::nullopt};
  // The largest double is the gateway's "unset".
  const double tick = first.min_tick;
  if (std::isfinite(tick) && tick > 0 && tick < std::numeric_limits<double>::max()) {
    info.min_tick = tick;
  }
  details->clear();
  log.info("{}: {} | {} / {}", symbol, info.long_name, info.industry, info.category);
  co_return info;
}

}  // namespace ostrel::ibkr
