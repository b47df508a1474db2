// Writes the fuzzer's seed corpus from the golden vectors: each frame alone and each version's
// whole conversation, in the fuzz input layout (version byte, read-size byte, stream).
//
// Usage: ostrel_fuzz_seeds <vectors dir> <output dir>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>

namespace {

std::string from_hex(const std::string& hex) {
  std::string out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    // Two digits make one byte: "0aff" becomes 0x0a, 0xff. A leftover last digit is dropped, and
    // stoi throws when a pair does not start with a hex digit.
    out += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
  }
  return out;
}

void write_seed(const std::filesystem::path& path, int version, int read_size,
                const std::string& stream) {
  // Binary mode keeps a 0x0a inside a frame from being widened on platforms that translate line
  // ends.
  std::ofstream out(path, std::ios::binary);
  // The fuzz target adds 100 back, so version 176 is stored as 76; versions 100 to 200 survive the
  // round trip.
  out.put(static_cast<char>(version - 100));
  // The target reads this byte as size minus one: 256 is stored as 255, the largest a byte can
  // hold.
  out.put(static_cast<char>(read_size - 1));
  out << stream;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s <vectors dir> <output dir>\n", argv[0]);
    return 2;
  }
  const std::filesystem::path vectors = argv[1];
  const std::filesystem::path out = argv[2];
  std::filesystem::create_directories(out);
  int written = 0;
  for (const char* file : {"crafted-responses.json", "captured-requests.json"}) {
    std::ifstream in(vectors / file);
    if (!in) {
      std::fprintf(stderr, "cannot read %s\n", (vectors / file).c_str());
      return 1;
    }
    const auto json = nlohmann::json::parse(in);
    for (const auto& [version_text, frames] : json.at("byServerVersion").items()) {
      const int version = std::stoi(version_text);
      std::string conversation;
      int index = 0;
      for (const auto& frame : frames) {
        if (frame.at("name") == "HANDSHAKE") continue;  // not a frame
        const std::string bytes = from_hex(frame.at("hex").get<std::string>());
        conversation += bytes;
        // The file prefix keeps the two sources apart when both cover a version; the index keeps
        // frames of the same name apart.
        const std::string name = std::string(file).substr(0, 7) + "-" + version_text + "-" +
                                 std::to_string(index++) + "-" +
                                 frame.at("name").get<std::string>();
        write_seed(out / name, version, 256, bytes);
        ++written;
      }
      // Reads of 7 bytes cut frames across reads, so this seed exercises reassembly.
      write_seed(out / (std::string(file).substr(0, 7) + "-" + version_text + "-all"), version, 7,
                 conversation);
      ++written;
    }
  }
  std::printf("%d seeds in %s\n", written, out.c_str());
  return 0;
}
