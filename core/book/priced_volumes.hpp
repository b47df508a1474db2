#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <unordered_map>

#include "book/aggregated_level.hpp"
#include "book/saturating.hpp"

namespace ostrel::book {

// Prints merged by the price the book keys levels by: the volume traded at each price. Bounded:
// a flood at ever new prices stops at kMaxPrices, the prices already kept still adding up.
class PricedVolumes {
 public:
  using Map = std::unordered_map<std::int64_t, std::int64_t>;  // price key -> volume
  static constexpr std::size_t kMaxPrices = 4096;

  // A print without a price is not counted.
  void add(double price, std::int64_t size) {
    if (!std::isnan(price)) add_at(price_key(price), size);
  }
  void add(const PricedVolumes& other) {
    for (const auto& [key, volume] : other.volumes_) add_at(key, volume);
  }

  // The volume traded at a price key; 0 when none.
  std::int64_t at(std::int64_t key) const {
    const auto it = volumes_.find(key);
    return it == volumes_.end() ? 0 : it->second;
  }

  bool empty() const { return volumes_.empty(); }
  std::size_t size() const { return volumes_.size(); }
  void clear() { volumes_.clear(); }
  Map::const_iterator begin() const { return volumes_.begin(); }
  Map::const_iterator end() const { return volumes_.end(); }

 private:
  void add_at(std::int64_t key, std::int64_t size) {
    if (auto it = volumes_.find(key); it != volumes_.end()) {
      it->second = add_saturating(it->second, size);
    } else if (volumes_.size() < kMaxPrices) {
      volumes_.emplace(key, size);
    }
  }

  Map volumes_;
};

}  // namespace ostrel::book
