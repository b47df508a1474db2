#include "ibkr/company_info.hpp"

#include <utility>

#include "config/logging.hpp"
#include "ibkr/client.hpp"
#include "ibkr/wire/contract.hpp"

namespace ostrel::ibkr {

asio::awaitable<std::optional<CompanyInfo>> fetch_company_info(std::shared_ptr<Client> client,
                                                               std::string symbol) {
  auto& log = logging::ibkr();
  auto details = co_await client->contract_details(wire::stock_contract(symbol));
  if (!details) {
    log.warn("Failed to fetch contract details for {}: {}", symbol, details.error().text);
    co_return std::nullopt;
  }
  if (details->empty()) {
    log.warn("No contract details found for {}", symbol);
    co_return std::nullopt;
  }
  auto& first = details->front();
  log.info("{}: {} | {} / {}", symbol, first.long_name, first.industry, first.category);
  co_return CompanyInfo{.long_name = std::move(first.long_name),
                        .industry = std::move(first.industry),
                        .category = std::move(first.category)};
}

}  // namespace ostrel::ibkr
