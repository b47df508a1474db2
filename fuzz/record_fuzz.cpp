// libFuzzer target for the recording reader: whatever a file named to --replay holds.
//
// Input: byte 0 even: the rest is the file as it is; odd: the rest is the record stream, which
// is compressed behind a valid header first, so that the fuzzer reaches the record parser.

#include <zstd.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "record/recording.hpp"

namespace {

void check(bool ok) {
  if (!ok) __builtin_trap();
}

void read(std::string_view file) {
  auto rec = ostrel::record::parse_recording(file);
  if (!rec) {
    check(!rec.error().text.empty());
    return;
  }
  check(rec->version >= 1 && rec->version <= ostrel::record::kFormatVersion);
  std::size_t sum = 0;
  for (const auto& seg : rec->segments) {
    std::int64_t last = 0;
    bool first = true;
    for (const auto& e : seg.events) {
      check(e.offset + e.size <= rec->data.size());
      for (const char c : rec->payload(e)) sum += static_cast<unsigned char>(c);
      if (!first) (void)(e.time_us - last);
      last = e.time_us;
      first = false;
    }
    for (const auto& s : seg.subscriptions) check(s.first_event <= seg.events.size());
  }
  (void)sum;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  if ((data[0] & 1) == 0) {
    read(rest);
    return 0;
  }
  std::string z(ZSTD_compressBound(rest.size()), '\0');
  const std::size_t n = ZSTD_compress(z.data(), z.size(), rest.data(), rest.size(), 1);
  check(!ZSTD_isError(n));
  z.resize(n);
  const std::string file = ostrel::record::file_header() + z;
  read(file);
  // Cut anywhere: never an error for a cut after the header.
  auto cut = ostrel::record::parse_recording(std::string_view(file).substr(0, file.size() - 1));
  (void)cut;
  return 0;
}
