/*
 * Builds a frame in one string that starts with four placeholder bytes. The adders append
 * NUL-terminated text after them, and finish() fills in the length once the payload size is known.
 */
#include "ibkr/wire/field_writer.hpp"

#include <charconv>
#include <cmath>
#include <cstring>

#include "ibkr/wire/frame.hpp"

namespace ostrel::ibkr::wire {

FieldWriter::FieldWriter() : out_(kFrameHeaderSize, '\0') {}

FieldWriter& FieldWriter::add_int(std::int64_t value) {
  // The longest value, "-9223372036854775808", takes 20 characters, so the conversion cannot run
  // out of room.
  char buf[24];
  const auto res = std::to_chars(buf, buf + sizeof buf, value);
  out_.append(buf, res.ptr);
  out_.push_back('\0');
  return *this;
}

FieldWriter& FieldWriter::add_double(double value) {
  // The gateway parses with Java's rules, which spell these out.
  if (std::isinf(value)) {
    out_ += value > 0 ? "Infinity" : "-Infinity";
  } else if (std::isnan(value)) {
    out_ += "NaN";
  } else {
    char buf[32];
    const auto res = std::to_chars(buf, buf + sizeof buf, value);
    out_.append(buf, res.ptr);
  }
  out_.push_back('\0');
  return *this;
}

FieldWriter& FieldWriter::add_bool(bool value) {
  out_.push_back(value ? '1' : '0');
  out_.push_back('\0');
  return *this;
}

FieldWriter& FieldWriter::add_string(std::string_view value) {
  out_.append(value.substr(0, value.find('\0')));
  out_.push_back('\0');
  return *this;
}

FieldWriter& FieldWriter::add_empty() {
  out_.push_back('\0');
  return *this;
}

std::string FieldWriter::finish() {
  // The prefix does not count itself: after add_int(71) the string holds 7 bytes and the length
  // written is 3.
  put_frame_length(out_.data(), static_cast<std::uint32_t>(out_.size() - kFrameHeaderSize));
  std::string framed = std::move(out_);
  // A moved-from string has unspecified contents, so the placeholder is restored for the next
  // frame.
  out_.assign(kFrameHeaderSize, '\0');
  return framed;
}

}  // namespace ostrel::ibkr::wire
