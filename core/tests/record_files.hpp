/*
 * Gives the recorder's tests a temporary folder that goes away with its object, and ways to look
 * at a recording both as raw bytes and as parsed frames.
 */
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "record/whole_file.hpp"

// Files for the recorder's tests: a folder of their own, a file's bytes, a recording's frames.
namespace ostrel::record {

class TempDir {
 public:
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "ostrel-rec-XXXXXX").string();
    // mkdtemp replaces the X's in place, so it needs a writable string.
    path_ = mkdtemp(pattern.data());
  }
  ~TempDir() { std::filesystem::remove_all(path_); }
  // A copy would remove the same folder a second time, or while the other object still uses it.
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  std::string file(const std::string& name) const { return (path_ / name).string(); }

 private:
  std::filesystem::path path_;
};

inline std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// Joins the segments in file order and passes over gaps.
inline std::vector<std::string> frames_of(const Recording& rec) {
  std::vector<std::string> out;
  for (const auto& seg : rec.segments) {
    for (const auto& e : seg.events) {
      if (e.kind == Event::Kind::Frame) out.emplace_back(rec.payload(e));
    }
  }
  return out;
}

}  // namespace ostrel::record
