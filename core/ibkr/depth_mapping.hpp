#pragma once

#include <cstdint>
#include <expected>

#include "book/depth_update.hpp"
#include "ibkr/wire/messages.hpp"

namespace ostrel::ibkr {

// The codec knows the wire only; here its depth messages become the book's rows.

// A gateway size (a double) as a whole number: truncated toward zero, saturating at the int64
// bounds, NaN (unset) giving 0.
std::int64_t to_whole_size(double size);

// A depth message as a row update: side 1 is Bid and 0 Ask; operation 0 is Insert, 1 Update and
// 2 Delete. The plain depth message has no market maker.
//
// Any other side or operation code, and an insert or update whose price or size is not a finite
// number, comes back as ignored, with the reason naming the row: guessing a size would shift or
// misstate the rows the gateway lists. A delete needs neither price nor size and is taken
// whatever they are.
std::expected<book::DepthUpdate, book::IgnoredDepthRow> to_depth_update(const wire::MktDepth& m);
std::expected<book::DepthUpdate, book::IgnoredDepthRow> to_depth_update(const wire::MktDepthL2& m);

}  // namespace ostrel::ibkr
