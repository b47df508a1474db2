#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace ostrel::ibkr::wire {

// Builds one outgoing frame: a length prefix and NUL-terminated text fields. The typed adders
// have distinct names so that a string literal can never end up as a bool.
class FieldWriter {
 public:
  FieldWriter();

  FieldWriter& add_int(std::int64_t value);
  // Shortest text that reads back as the same double: "0", "187.25"; "Infinity", "NaN".
  FieldWriter& add_double(double value);
  FieldWriter& add_bool(bool value);
  // A field cannot hold a NUL: anything from the first NUL on is dropped. Encoders reject such
  // text before it gets here.
  FieldWriter& add_string(std::string_view value);
  FieldWriter& add_empty();

  // The framed bytes. The writer is left empty.
  std::string finish();

 private:
  std::string out_;
};

}  // namespace ostrel::ibkr::wire
