#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ibkr/wire/versions.hpp"

namespace ostrel::ibkr::wire {

// The official clients refuse anything longer; so do we.
inline constexpr std::size_t kMaxFrameSize = 0xFFFFFF;

// Bytes of the 4-byte big-endian length that precedes every payload.
inline constexpr std::size_t kFrameHeaderSize = 4;

struct FrameError {
  std::string text;
};

// The client's opening bytes: "API\0", then a length-prefixed "v<min>..<max>" (no NUL), or
// "v<ver>" when both ends are the same.
std::string encode_hello(int min_version = kClientMinVersion, int max_version = kClientMaxVersion);

// Writes the big-endian length of a payload into the first four bytes of `out`.
void put_frame_length(char* out, std::uint32_t length);

// Splits a byte stream into frame payloads. Bytes go in as they arrive, either copied with feed()
// or read straight into the reader's own buffer with prepare()/commit(); next() then hands out
// each complete payload. A payload view stays valid until the next feed() or prepare().
//
// A length above kMaxFrameSize is fatal: the stream cannot be resynchronised, so next() keeps
// returning the error and the caller closes the connection.
class FrameReader {
 public:
  void feed(std::span<const char> bytes);

  // Writable space of at least `min_size` bytes at the end of the buffered data.
  std::span<char> prepare(std::size_t min_size = 16 * 1024);
  // Marks the first `n` bytes of the last prepare() as received.
  void commit(std::size_t n);

  // The next complete payload, std::nullopt when more bytes are needed, or the oversize error.
  std::expected<std::optional<std::string_view>, FrameError> next();

  // Bytes received but not yet handed out.
  std::size_t buffered() const { return end_ - begin_; }
  bool failed() const { return failed_length_.has_value(); }

 private:
  void make_room(std::size_t min_size);

  std::vector<char> buf_;
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
  std::optional<std::uint32_t> failed_length_;
};

}  // namespace ostrel::ibkr::wire
