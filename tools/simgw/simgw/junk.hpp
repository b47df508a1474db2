#pragma once

#include <cstdint>
#include <string>

#include "simgw/depth_model.hpp"
#include "simgw/random.hpp"

// Content a careful client has to refuse: depth rows and prints with values no book can hold,
// and frames that are whole but do not read as their message. None of it touches a model, so a
// client that drops it keeps the true book.
namespace ostrel::simgw {

// Drawn from a generator of its own, so switching junk on leaves the market's stream as it was.
class Junk {
 public:
  explicit Junk(std::uint64_t seed) : rng_(seed) {}

  // True about once in 20 calls.
  bool due() { return rng_.chance(0.05); }

  // One depth row that must not be applied to `model`'s book: a price or size that is not a
  // finite number, an operation or side code outside the protocol's, or a position before the
  // list, past its end or past numRows. Appended as updateMktDepthL2 (13) or updateMktDepth (12).
  void append_depth_row(std::string& out, int server_version, int req_id, bool l2, bool smart_depth,
                        const DepthModel& model);

  // A tickByTick Last/AllLast print priced nan or infinite.
  std::string print(int req_id, int tick_type, std::int64_t unix_time);

 private:
  Random rng_;
};

// The malformed frames of --garbage-after and --garbage-rate: whole frames whose content does not
// decode (a position that is not a number, a time or code that is not one, fields missing, a
// last field without its NUL). `kind` picks one, modulo their number; kind 0 is a depth row at
// position "x1" for `req_id`.
std::string malformed_frame(int server_version, std::uint64_t kind, int req_id);

}  // namespace ostrel::simgw
