/*
 * Writes length prefixes and cuts a received byte stream back into payloads. FrameReader keeps its
 * unread bytes in buf_ between begin_ and end_: feed(), or prepare() then commit(), moves end_
 * forward, and next() moves begin_ past one whole frame. Once failed_length_ is set, new bytes are
 * ignored and next() repeats the error.
 */
#include "ibkr/wire/frame.hpp"

#include <cstring>
#include <string>

namespace ostrel::ibkr::wire {

namespace {

std::uint32_t get_frame_length(const char* in) {
  // Through a signed char, a byte of 0x80 or more would sign-extend and spoil the upper bits.
  const auto* b = reinterpret_cast<const unsigned char*>(in);
  return (std::uint32_t{b[0]} << 24) | (std::uint32_t{b[1]} << 16) | (std::uint32_t{b[2]} << 8) |
         std::uint32_t{b[3]};
}

}  // namespace

void put_frame_length(char* out, std::uint32_t length) {
  out[0] = static_cast<char>((length >> 24) & 0xFF);
  out[1] = static_cast<char>((length >> 16) & 0xFF);
  out[2] = static_cast<char>((length >> 8) & 0xFF);
  out[3] = static_cast<char>(length & 0xFF);
}

std::string encode_hello(int min_version, int max_version) {
  std::string text = "v";
  text += std::to_string(min_version);
  if (min_version != max_version) {
    text += "..";
    text += std::to_string(max_version);
  }
  std::string out("API", 4);  // includes the NUL
  out.resize(out.size() + kFrameHeaderSize);
  put_frame_length(out.data() + 4, static_cast<std::uint32_t>(text.size()));
  out += text;
  return out;
}

void FrameReader::make_room(std::size_t min_size) {
  // With nothing unread, rewinding frees the whole buffer without a copy.
  if (begin_ == end_) begin_ = end_ = 0;
  if (buf_.size() - end_ >= min_size) return;
  // Slide the unread tail to the front before growing, so a long session does not creep.
  if (begin_ > 0) {
    // Source and target may overlap, which memcpy does not allow.
    std::memmove(buf_.data(), buf_.data() + begin_, end_ - begin_);
    end_ -= begin_;
    begin_ = 0;
  }
  if (buf_.size() - end_ < min_size) buf_.resize(std::max(end_ + min_size, buf_.size() * 2));
}

void FrameReader::feed(std::span<const char> bytes) {
  if (failed() || bytes.empty()) return;
  make_room(bytes.size());
  std::memcpy(buf_.data() + end_, bytes.data(), bytes.size());
  end_ += bytes.size();
}

std::span<char> FrameReader::prepare(std::size_t min_size) {
  make_room(min_size);
  return {buf_.data() + end_, buf_.size() - end_};
}

void FrameReader::commit(std::size_t n) {
  if (failed()) return;
  end_ += std::min(n, buf_.size() - end_);
}

std::expected<std::optional<std::string_view>, FrameError> FrameReader::next() {
  if (!failed() && end_ - begin_ >= kFrameHeaderSize) {
    const std::uint32_t length = get_frame_length(buf_.data() + begin_);
    // Checked as soon as the header is in, so an oversized frame is never buffered while waiting
    // for its end.
    if (length > kMaxFrameSize) {
      failed_length_ = length;
    } else if (end_ - begin_ - kFrameHeaderSize >= length) {
      const char* payload = buf_.data() + begin_ + kFrameHeaderSize;
      // Only the offset moves; the payload bytes stay in place, which keeps the returned view
      // valid until make_room() runs again.
      begin_ += kFrameHeaderSize + length;
      return std::string_view(payload, length);
    }
  }
  if (failed()) {
    return std::unexpected(FrameError{"frame of " + std::to_string(*failed_length_) +
                                      " bytes exceeds the 16 MiB limit"});
  }
  // Nothing was consumed: with length 3 and 6 bytes buffered, only 2 payload bytes are there, and
  // the next call reads the same header again.
  return std::nullopt;
}

}  // namespace ostrel::ibkr::wire
