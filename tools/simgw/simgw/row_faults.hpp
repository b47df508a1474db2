#pragma once

#include <cstdint>

#include "simgw/options.hpp"

namespace ostrel::simgw {

// The fault switches that act on depth rows, as one policy the connection consults once per row
// it sends.
class RowFaults {
 public:
  explicit RowFaults(const Options& options)
      : garbage_after_(options.garbage_after),
        oversize_after_(options.oversize_after),
        end_after_(options.end_after),
        reset_every_(options.reset_every) {}

  // What follows the connection's n-th depth row (counted from 1, over every stream).
  struct After {
    bool garbage = false;   // one malformed frame, then carry on
    bool oversize = false;  // a frame header too big to read: nothing can be framed after it
    bool close = false;     // close once what is queued is written

    bool operator==(const After&) const = default;
  };
  After after_row(std::uint64_t n) const {
    return {.garbage = garbage_after_ != 0 && n == garbage_after_,
            .oversize = oversize_after_ != 0 && n == oversize_after_,
            .close = end_after_ != 0 && n >= end_after_};
  }

  // Counts a stream's row; true when the stream resets now (317, then its whole book again).
  bool reset_due(std::uint64_t& since_reset) const {
    if (reset_every_ == 0 || ++since_reset < reset_every_) return false;
    since_reset = 0;
    return true;
  }

 private:
  std::uint64_t garbage_after_;
  std::uint64_t oversize_after_;
  std::uint64_t end_after_;
  std::uint64_t reset_every_;
};

}  // namespace ostrel::simgw
