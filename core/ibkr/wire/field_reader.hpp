#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace ostrel::ibkr::wire {

// Why an incoming payload could not be read: the message id (-1 before it is known), the index
// of the offending field within the payload (0 is the message id), its protocol name and the
// reason.
struct DecodeError {
  int msg_id = -1;
  int field_index = 0;
  std::string field;
  std::string reason;

  // "message 13, field 8 (size): not a number: \"1x\""
  std::string text() const;
};

// Sequential typed reads over one payload of NUL-terminated fields. Every read consumes one
// field and fails cleanly on a missing, unterminated or malformed one; the reader does not
// advance past a field it could not read.
//
// Numbers follow the server's conventions: an empty int, long or double field is 0, and an empty
// bool is false.
class FieldReader {
 public:
  explicit FieldReader(std::string_view payload) : payload_(payload) {}

  // Message id to report in errors.
  void set_msg_id(int msg_id) { msg_id_ = msg_id; }
  int msg_id() const { return msg_id_; }

  std::expected<std::int32_t, DecodeError> read_int(std::string_view name = {});
  std::expected<std::int64_t, DecodeError> read_long(std::string_view name = {});
  // Accepts Java's forms too: "1.0E-4", "Infinity", "NaN". A magnitude beyond the double range
  // ("1e999") reads as infinity of its sign, one below it ("1e-999") as 0.
  std::expected<double, DecodeError> read_double(std::string_view name = {});
  // Sizes and quantities: decimal text, possibly fractional, read as a double and never as an
  // integer. Unset values (empty, 2147483647, 9223372036854775807, -9223372036854775808 and
  // 1.7976931348623157E308) come back as NaN, so a caller cannot mistake them for a size.
  std::expected<double, DecodeError> read_decimal(std::string_view name = {});
  // Integer text; above zero means true.
  std::expected<bool, DecodeError> read_bool(std::string_view name = {});
  // A view into the payload.
  std::expected<std::string_view, DecodeError> read_string(std::string_view name = {});
  std::expected<void, DecodeError> skip(std::size_t n);

  // Index of the next field to read.
  int index() const { return index_; }
  bool at_end() const { return pos_ >= payload_.size(); }

  DecodeError error(std::string_view name, std::string reason) const;

 private:
  // The next field without consuming it; false when missing or unterminated.
  bool peek(std::string_view& field) const {
    if (pos_ >= payload_.size()) return false;
    const char* start = payload_.data() + pos_;
    const char* end = payload_.data() + payload_.size();
    // Fields are short: a plain scan beats a call to memchr.
    const char* p = start;
    while (p != end && *p != '\0') ++p;
    if (p == end) return false;
    field = std::string_view(start, static_cast<std::size_t>(p - start));
    return true;
  }
  DecodeError missing(std::string_view name) const;
  void consume(std::string_view field) {
    pos_ += field.size() + 1;
    ++index_;
  }
  template <typename Int>
  std::expected<Int, DecodeError> read_integer(std::string_view name, const char* what);

  std::string_view payload_;
  std::size_t pos_ = 0;
  int index_ = 0;
  int msg_id_ = -1;
};

}  // namespace ostrel::ibkr::wire
