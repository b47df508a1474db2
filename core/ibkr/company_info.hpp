#pragma once

#include <asio/awaitable.hpp>
#include <memory>
#include <optional>
#include <string>

namespace ostrel::ibkr {

class Client;

// The one-line company description, copied unchanged from the first contract-details record,
// and the contract's price increment.
struct CompanyInfo {
  std::string long_name;
  std::string industry;
  std::string category;
  // None when the record has no usable one (not a number, zero or negative).
  std::optional<double> min_tick;

  bool operator==(const CompanyInfo&) const = default;
};

// Best effort: every failure is logged as a warning and gives none.
asio::awaitable<std::optional<CompanyInfo>> fetch_company_info(std::shared_ptr<Client> client,
                                                               std::string symbol);

}  // namespace ostrel::ibkr
