#include "ibkr/wire/field_reader.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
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

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Plain "-123" text of at most 18 digits, the only form the gateway sends. Anything else goes to
// from_chars, which decides between a value, out of range and malformed.
template <typename Int>
bool parse_plain_integer(std::string_view text, Int& out) {
  constexpr std::size_t kMaxDigits = 18;  // fits an int64 without overflow checks
  std::size_t i = 0;
  const bool negative = !text.empty() && text[0] == '-';
  if (negative) i = 1;
  const std::size_t digits = text.size() - i;
  if (digits == 0 || digits > kMaxDigits) return false;
  std::int64_t value = 0;
  for (; i < text.size(); ++i) {
    if (!is_digit(text[i])) return false;
    value = value * 10 + (text[i] - '0');
  }
  if (negative) value = -value;
  if (value < std::numeric_limits<Int>::min() || value > std::numeric_limits<Int>::max()) {
    return false;
  }
  out = static_cast<Int>(value);
  return true;
}

// Prices and sizes as the gateway writes them ("187.25", "300", "1100.5") with at most 15
// significant digits. The digits and the power of ten are then both exact doubles, so one
// division gives the correctly rounded value, the same one from_chars would.
bool parse_plain_decimal(std::string_view text, double& out) {
  constexpr int kMaxDigits = 15;
  static constexpr double kPowersOfTen[] = {1e0, 1e1, 1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                            1e8, 1e9, 1e10, 1e11, 1e12, 1e13, 1e14, 1e15};
  std::size_t i = 0;
  const bool negative = !text.empty() && text[0] == '-';
  if (negative) i = 1;
  if (i == text.size() || !is_digit(text[i])) return false;
  std::int64_t mantissa = 0;
  int digits = 0;
  int fraction_digits = 0;
  bool in_fraction = false;
  for (; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '.' && !in_fraction) {
      in_fraction = true;
      continue;
    }
    if (!is_digit(c) || ++digits > kMaxDigits) return false;
    mantissa = mantissa * 10 + (c - '0');
    if (in_fraction) ++fraction_digits;
  }
  const double value = static_cast<double>(mantissa) / kPowersOfTen[fraction_digits];
  out = negative ? -value : value;
  return true;
}

// For decimal text that from_chars found out of range (and left the value untouched): whether
// it is too large rather than too small. Out of range, the power of ten of the leading
// significant digit is at least 308 or at most -324, so its sign decides.
bool magnitude_too_large(std::string_view text) {
  std::size_t i = 0;
  if (i < text.size() && text[i] == '-') ++i;
  std::int64_t lead = 0;  // the power of ten of the leading significant digit, exponent aside
  std::int64_t fraction_digits = 0;
  bool found = false;
  bool in_fraction = false;
  for (; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '.' && !in_fraction) {
      in_fraction = true;
      continue;
    }
    if (!is_digit(c)) break;
    if (in_fraction) {
      ++fraction_digits;
      if (!found && c != '0') {
        found = true;
        lead = -fraction_digits;
      }
    } else if (found) {
      ++lead;
    } else if (c != '0') {
      found = true;
    }
  }
  std::int64_t exponent = 0;
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    const bool negative = i < text.size() && text[i] == '-';
    if (i < text.size() && (text[i] == '-' || text[i] == '+')) ++i;
    constexpr std::int64_t kCap = 1'000'000'000;  // far past any double, short of overflow
    for (; i < text.size() && is_digit(text[i]); ++i) {
      exponent = std::min(exponent * 10 + (text[i] - '0'), kCap);
    }
    if (negative) exponent = -exponent;
  }
  return found && lead + exponent > 0;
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

DecodeError FieldReader::missing(std::string_view name) const {
  return error(name, pos_ >= payload_.size() ? "missing" : "not terminated");
}

template <typename Int>
std::expected<Int, DecodeError> FieldReader::read_integer(std::string_view name, const char* what) {
  std::string_view field;
  if (!peek(field)) return std::unexpected(missing(name));
  Int value = 0;
  if (!field.empty() && !parse_plain_integer(field, value)) {
    const char* end = field.data() + field.size();
    const auto res = std::from_chars(field.data(), end, value);
    if (res.ec == std::errc::result_out_of_range) {
      return std::unexpected(error(name, std::string(what) + " out of range: " + quote(field)));
    }
    if (res.ec != std::errc() || res.ptr != end) {
      return std::unexpected(error(name, std::string("not ") + what + ": " + quote(field)));
    }
  }
  consume(field);
  return value;
}

std::expected<std::int32_t, DecodeError> FieldReader::read_int(std::string_view name) {
  return read_integer<std::int32_t>(name, "an int");
}

std::expected<std::int64_t, DecodeError> FieldReader::read_long(std::string_view name) {
  return read_integer<std::int64_t>(name, "a long");
}

std::expected<double, DecodeError> FieldReader::read_double(std::string_view name) {
  std::string_view field;
  if (!peek(field)) return std::unexpected(missing(name));
  double value = 0.0;
  if (!field.empty() && !parse_plain_decimal(field, value)) {
    const char* end = field.data() + field.size();
    const auto res = std::from_chars(field.data(), end, value);
    if ((res.ec != std::errc() && res.ec != std::errc::result_out_of_range) || res.ptr != end) {
      return std::unexpected(error(name, "not a number: " + quote(field)));
    }
    // Out of range leaves the value as it was (0): a huge magnitude must not read as 0, so it
    // becomes the infinity the text rounds to; a tiny one is 0, as it rounds.
    if (res.ec == std::errc::result_out_of_range) {
      const double magnitude =
          magnitude_too_large(field) ? std::numeric_limits<double>::infinity() : 0.0;
      value = field.front() == '-' ? -magnitude : magnitude;
    }
  }
  consume(field);
  return value;
}

std::expected<double, DecodeError> FieldReader::read_decimal(std::string_view name) {
  std::string_view field;
  if (!peek(field)) return std::unexpected(missing(name));
  if (is_unset_decimal(field)) {
    consume(field);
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
  std::string_view field;
  if (!peek(field)) return std::unexpected(missing(name));
  consume(field);
  return field;
}

std::expected<void, DecodeError> FieldReader::skip(std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) {
    std::string_view field;
    if (!peek(field)) return std::unexpected(missing({}));
    consume(field);
  }
  return {};
}

}  // namespace ostrel::ibkr::wire
