#include "ibkr/wire/field_reader.hpp"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <system_error>

namespace ostrel::ibkr::wire {

namespace {

// The bad value, cut short and with anything but printable ASCII escaped: it ends up in a log
// line.
std::string quote(std::string_view value) {
  constexpr std::size_t kMaxShown = 40;
  std::string out = "\"";
  for (const char c : value.substr(0, kMaxShown)) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u >= 0x7F || c == '"' || c == '\\') {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02x", u);
      out += buf;
    } else {
      out += c;
    }
  }
  if (value.size() > kMaxShown) out += "...";
  out += '"';
  return out;
}

bool is_unset_decimal(std::string_view text) {
  return text.empty() || text == "2147483647" || text == "9223372036854775807" ||
         text == "-9223372036854775808" || text == "1.7976931348623157E308";
}

}  // namespace

std::string DecodeError::text() const {
  std::string out = msg_id >= 0 ? "message " + std::to_string(msg_id) : std::string("frame");
  out += ", field " + std::to_string(field_index);
  if (!field.empty()) out += " (" + field + ")";
  out += ": " + reason;
  return out;
}

DecodeError FieldReader::error(std::string_view name, std::string reason) const {
  return DecodeError{msg_id_, index_, std::string(name), std::move(reason)};
}

std::expected<std::string_view, DecodeError> FieldReader::peek(std::string_view name) const {
  if (pos_ >= payload_.size()) return std::unexpected(error(name, "missing"));
  const char* start = payload_.data() + pos_;
  const std::size_t left = payload_.size() - pos_;
  const void* nul = std::memchr(start, '\0', left);
  if (nul == nullptr) return std::unexpected(error(name, "not terminated"));
  return std::string_view(start, static_cast<const char*>(nul) - start);
}

template <typename Int>
std::expected<Int, DecodeError> FieldReader::read_integer(std::string_view name, const char* what) {
  auto field = peek(name);
  if (!field) return std::unexpected(std::move(field.error()));
  Int value = 0;
  if (!field->empty()) {
    const char* end = field->data() + field->size();
    const auto res = std::from_chars(field->data(), end, value);
    if (res.ec == std::errc::result_out_of_range) {
      return std::unexpected(error(name, std::string(what) + " out of range: " + quote(*field)));
    }
    if (res.ec != std::errc() || res.ptr != end) {
      return std::unexpected(error(name, std::string("not ") + what + ": " + quote(*field)));
    }
  }
  consume(*field);
  return value;
}

std::expected<std::int32_t, DecodeError> FieldReader::read_int(std::string_view name) {
  return read_integer<std::int32_t>(name, "an int");
}

std::expected<std::int64_t, DecodeError> FieldReader::read_long(std::string_view name) {
  return read_integer<std::int64_t>(name, "a long");
}

std::expected<double, DecodeError> FieldReader::read_double(std::string_view name) {
  auto field = peek(name);
  if (!field) return std::unexpected(std::move(field.error()));
  double value = 0.0;
  if (!field->empty()) {
    const char* end = field->data() + field->size();
    const auto res = std::from_chars(field->data(), end, value);
    // Out of range means a huge or tiny magnitude; from_chars has already rounded it to
    // infinity or zero, which is what the text says.
    if ((res.ec != std::errc() && res.ec != std::errc::result_out_of_range) || res.ptr != end) {
      return std::unexpected(error(name, "not a number: " + quote(*field)));
    }
  }
  consume(*field);
  return value;
}

std::expected<double, DecodeError> FieldReader::read_decimal(std::string_view name) {
  auto field = peek(name);
  if (!field) return std::unexpected(std::move(field.error()));
  if (is_unset_decimal(*field)) {
    consume(*field);
    return std::numeric_limits<double>::quiet_NaN();
  }
  return read_double(name);
}

std::expected<bool, DecodeError> FieldReader::read_bool(std::string_view name) {
  auto value = read_integer<std::int64_t>(name, "a bool");
  if (!value) return std::unexpected(std::move(value.error()));
  return *value > 0;
}

std::expected<std::string_view, DecodeError> FieldReader::read_string(std::string_view name) {
  auto field = peek(name);
  if (field) consume(*field);
  return field;
}

std::expected<void, DecodeError> FieldReader::skip(std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) {
    auto field = peek({});
    if (!field) return std::unexpected(std::move(field.error()));
    consume(*field);
  }
  return {};
}

}  // namespace ostrel::ibkr::wire
