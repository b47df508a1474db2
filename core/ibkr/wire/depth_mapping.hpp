#pragma once

#include <cstdint>

#include "book/depth_update.hpp"
#include "ibkr/wire/messages.hpp"

namespace ostrel::ibkr::wire {

// A gateway size (a double) as a whole number: truncated toward zero, saturating at the int64
// bounds, NaN (unset) giving 0.
std::int64_t to_whole_size(double size);

// Side 1 is Bid and anything else Ask; operation 0 is Insert, 2 Delete and anything else Update.
// The plain depth message has no market maker.
book::DepthUpdate to_depth_update(const MktDepth& m);
book::DepthUpdate to_depth_update(const MktDepthL2& m);

}  // namespace ostrel::ibkr::wire
