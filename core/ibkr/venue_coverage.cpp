#include "ibkr/venue_coverage.hpp"

#include <algorithm>
#include <cctype>
#include <unordered_set>

namespace ostrel::ibkr {

namespace {

constexpr std::size_t kLongestName = 32;

std::string_view trim(std::string_view s) {
  const auto space = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

bool contains_word(std::string_view label, std::string_view word) {
  const auto it = std::search(label.begin(), label.end(), word.begin(), word.end(),
                              [](char a, char b) {
                                return std::tolower(static_cast<unsigned char>(a)) ==
                                       std::tolower(static_cast<unsigned char>(b));
                              });
  return it != label.end();
}

// Venue codes are short runs of letters, digits and a few marks, led by a letter or digit; anything else in their place is
// not a name (the page and the log get nothing the gateway could dress up).
bool is_venue(std::string_view name) {
  if (name.empty() || name.size() > kLongestName) return false;
  if (std::isalnum(static_cast<unsigned char>(name.front())) == 0) return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '.' || c == '-' || c == '_';
  });
}

}  // namespace

std::optional<VenueCoverage> parse_venue_coverage(std::string_view text) {
  VenueCoverage coverage;
  std::vector<std::string>* part = nullptr;
  // Names already listed, per part: one pass over the text whatever its length.
  std::unordered_set<std::string_view> seen[3];
  std::unordered_set<std::string_view>* part_seen = nullptr;
  bool found = false;
  while (!text.empty()) {
    const std::size_t cut = text.find_first_of(";,");
    std::string_view item = text.substr(0, cut);
    text = cut == std::string_view::npos ? std::string_view{} : text.substr(cut + 1);

    // "label: first name" starts a part; the label says which.
    if (const std::size_t colon = item.find(':'); colon != std::string_view::npos) {
      const std::string_view label = item.substr(0, colon);
      item = item.substr(colon + 1);
      if (contains_word(label, "permission")) {
        part = &coverage.missing;
        part_seen = &seen[0];
      } else if (contains_word(label, "top")) {
        part = &coverage.top;
        part_seen = &seen[1];
      } else if (contains_word(label, "depth")) {
        part = &coverage.depth;
        part_seen = &seen[2];
      } else {
        part = nullptr;
      }
      found = found || part != nullptr;
    }
    const std::string_view name = trim(item);
    if (part != nullptr && is_venue(name) && part_seen->insert(name).second) {
      part->emplace_back(name);
    }
  }
  if (!found) return std::nullopt;
  return coverage;
}

}  // namespace ostrel::ibkr
