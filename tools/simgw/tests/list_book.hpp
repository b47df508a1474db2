#pragma once

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "simgw/server_messages.hpp"

// What a careful client does with depth rows: the gateway's list semantics (insert shifts down,
// delete shifts up, update replaces), the numRows cut-off after an insert, size-0 rows kept as
// rows, a row past the end kept at its position with empty rows in the gap, and every row it
// cannot apply soundly refused whole.
namespace ostrel::simgw::testing {

// The NUL-separated fields of a payload.
inline std::vector<std::string> split_fields(std::string_view payload) {
  std::vector<std::string> out;
  while (!payload.empty()) {
    const auto end = payload.find('\0');
    out.emplace_back(payload.substr(0, end));
    if (end == std::string_view::npos) break;
    payload.remove_prefix(end + 1);
  }
  return out;
}

// A depth row as text fields, the way it came off the wire.
struct WireRow {
  std::string position;
  std::string market_maker;
  std::string operation;
  std::string side;
  std::string price;
  std::string size;
};

// updateMktDepth (12) or updateMktDepthL2 (13); nullopt for other messages or a short frame.
inline std::optional<WireRow> depth_fields(std::string_view payload) {
  const auto f = split_fields(payload);
  if (f.empty() || (f[0] != "12" && f[0] != "13")) return std::nullopt;
  const bool l2 = f[0] == "13";
  if (f.size() < (l2 ? 9u : 8u)) return std::nullopt;
  const std::size_t k = l2 ? 5 : 4;
  return WireRow{f[3], l2 ? f[4] : "", f[k], f[k + 1], f[k + 2], f[k + 3]};
}

class ListBook {
 public:
  struct Row {
    std::string market_maker;
    double price = 0;
    double size = 0;
    bool operator==(const Row&) const = default;
  };

  explicit ListBook(int num_rows) : num_rows_(num_rows) {}

  // Applies the row; false, with the book untouched, when a careful client must refuse it.
  bool apply(const WireRow& w) {
    const auto position = integer(w.position);
    const auto operation = integer(w.operation);
    const auto side = integer(w.side);
    const auto price = finite(w.price);
    const auto size = finite(w.size);
    if (!position || !operation || !side || !price || !size) return false;
    if (*side != 0 && *side != 1) return false;
    auto& rows = *side == 1 ? bids : asks;
    const auto n = static_cast<long>(rows.size());
    if (*position < 0 || *position >= num_rows_) return false;
    const Row row{w.market_maker, *price, *size};
    if ((*operation == 0 && *position > n) || (*operation == 1 && *position >= n)) {
      ++past_end;
      rows.resize(static_cast<std::size_t>(*position) + 1);
      rows.back() = row;
      return true;
    }
    switch (*operation) {
      case 0:
        if (n == num_rows_) ++inserts_into_full;
        rows.insert(rows.begin() + *position, row);
        if (static_cast<int>(rows.size()) > num_rows_) rows.pop_back();
        return true;
      case 1:
        if (rows[static_cast<std::size_t>(*position)].size == 0 && *size != 0) {
          ++placeholders_filled;
        }
        rows[static_cast<std::size_t>(*position)] = row;
        return true;
      case 2:
        if (*position >= n) return false;
        rows.erase(rows.begin() + *position);
        return true;
      default:
        return false;
    }
  }

  bool apply(const DepthRow& r) {
    std::string price;
    std::string size;
    append_hundredths(price, r.price);
    append_hundredths(size, r.size);
    return apply(WireRow{std::to_string(r.position), std::string(r.market_maker),
                         std::to_string(static_cast<int>(r.operation)),
                         r.side == book::DepthSide::Bid ? "1" : "0", price, size});
  }

  void clear() {
    bids.clear();
    asks.clear();
  }

  // Each side within numRows and its shown rows (size not 0) in price order, and the book not
  // crossed.
  bool sound() const {
    if (static_cast<int>(bids.size()) > num_rows_ || static_cast<int>(asks.size()) > num_rows_) {
      return false;
    }
    const auto shown = [](const std::vector<Row>& side) {
      std::vector<double> prices;
      for (const Row& row : side) {
        if (row.size != 0) prices.push_back(row.price);
      }
      return prices;
    };
    const auto b = shown(bids);
    const auto a = shown(asks);
    for (std::size_t i = 1; i < b.size(); ++i) {
      if (b[i] > b[i - 1]) return false;
    }
    for (std::size_t i = 1; i < a.size(); ++i) {
      if (a[i] < a[i - 1]) return false;
    }
    return b.empty() || a.empty() || b.front() < a.front();
  }

  std::vector<Row> bids;
  std::vector<Row> asks;
  int inserts_into_full = 0;    // inserts that arrived while their side held numRows rows
  int placeholders_filled = 0;  // updates giving a size-0 row a size
  int past_end = 0;             // inserts past the end of their side, updates at or past it

 private:
  static std::optional<long> integer(const std::string& text) {
    char* end = nullptr;
    const long v = std::strtol(text.c_str(), &end, 10);
    if (text.empty() || *end != '\0') return std::nullopt;
    return v;
  }
  static std::optional<double> finite(const std::string& text) {
    char* end = nullptr;
    const double v = std::strtod(text.c_str(), &end);
    if (text.empty() || *end != '\0' || !std::isfinite(v)) return std::nullopt;
    return v;
  }

  int num_rows_;
};

}  // namespace ostrel::simgw::testing
