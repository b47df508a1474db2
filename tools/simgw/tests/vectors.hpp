/*
 * Loads JSON by file name and converts bytes to and from lowercase hex, so that from_hex undoes
 * to_hex.
 */
#pragma once

#include <fstream>
#include <nlohmann/json.hpp>
#include <string>

// The golden protocol vectors under core/tests/vectors, with hex helpers.
namespace ostrel::simgw::testing {

inline nlohmann::json load_vectors(const std::string& name) {
  std::ifstream in(std::string(OSTREL_VECTORS_DIR) + "/" + name);
  // A file that failed to open reads as empty input, which makes parse throw.
  return nlohmann::json::parse(in);
}

inline std::string to_hex(std::string_view bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (const char c : bytes) {
    // Where char is signed, byte 0xA7 would index negatively without the cast; with it, 'a' then
    // '7'.
    out.push_back(kHex[static_cast<unsigned char>(c) >> 4]);
    out.push_back(kHex[static_cast<unsigned char>(c) & 0xF]);
  }
  return out;
}

inline std::string from_hex(std::string_view hex) {
  std::string out;
  // An unpaired last digit is dropped: "abc" gives the single byte 0xAB.
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

}  // namespace ostrel::simgw::testing
