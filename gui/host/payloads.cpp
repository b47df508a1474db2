#include "payloads.hpp"

#include <nlohmann/json.hpp>

namespace ostrel::gui {

namespace {

using Json = nlohmann::ordered_json;

template <class T>
Json optional_json(const std::optional<T>& v) {
  return v ? Json(*v) : Json(nullptr);
}

std::uint32_t rows_bits(std::int32_t rows) { return static_cast<std::uint32_t>(rows); }

Json company_json(const CompanyInfoPayload& p) {
  Json j = Json::object();
  j["long_name"] = p.long_name;
  j["industry"] = p.industry;
  j["category"] = p.category;
  return j;
}

Json levels_json(const std::vector<book::AggregatedLevel>& levels) {
  Json out = Json::array();
  for (const auto& level : levels) {
    Json exchanges = Json::array();
    for (const auto& [maker, size] : level.exchanges) exchanges.push_back(Json::array({maker, size}));
    Json j = Json::object();
    j["price"] = level.price;
    j["total_size"] = level.total_size;
    j["exchanges"] = std::move(exchanges);
    out.push_back(std::move(j));
  }
  return out;
}

// Invalid UTF-8 from the gateway must not make an event vanish: replace it instead of throwing.
std::string dump(const Json& j) { return j.dump(-1, ' ', false, Json::error_handler_t::replace); }

}  // namespace

std::string to_json(const CompanyInfoPayload& p) { return dump(company_json(p)); }

std::string to_json(const StatePayload& p) {
  Json j = Json::object();
  j["symbol"] = optional_json(p.symbol);
  j["connected"] = p.connected;
  j["depth"] = p.depth;
  j["ibkr_rows"] = rows_bits(p.ibkr_rows);
  j["company_info"] = p.company_info ? company_json(*p.company_info) : Json(nullptr);
  return dump(j);
}

std::string to_json(const ConnectionStatusPayload& p) {
  Json j = Json::object();
  j["connected"] = p.connected;
  j["symbol"] = optional_json(p.symbol);
  j["ibkr_rows"] = rows_bits(p.ibkr_rows);
  return dump(j);
}

std::string to_json(const DepthUpdatePayload& p) {
  Json j = Json::object();
  j["bids"] = levels_json(p.bids);
  j["asks"] = levels_json(p.asks);
  j["spread"] = optional_json(p.spread);
  j["best_bid"] = optional_json(p.best_bid);
  j["best_ask"] = optional_json(p.best_ask);
  j["update_count"] = p.update_count;
  j["pressure"] = p.pressure;
  j["pressure_z"] = optional_json(p.pressure_z);
  j["cumulative_delta"] = p.cumulative_delta;
  j["upticks"] = p.upticks;
  j["downticks"] = p.downticks;
  return dump(j);
}

std::string to_json(const ibkr::TradeUpdate& p) {
  Json j = Json::object();
  j["time"] = p.time;
  j["price"] = p.price;
  j["size"] = p.size;
  j["exchange"] = p.exchange;
  return dump(j);
}

}  // namespace ostrel::gui
