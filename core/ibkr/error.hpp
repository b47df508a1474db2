#pragma once

#include <string>

namespace ostrel::ibkr {

// A failure of the broker link, as the text shown to the user.
struct Error {
  std::string text;
};

}  // namespace ostrel::ibkr
