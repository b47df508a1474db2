/*
 * Turns the two kinds of decoded depth message into updates for the book, or into a text saying
 * why the row cannot be used. Both overloads run through one template, which checks the codes
 * first, then the numbers, and builds the update last. Nothing is logged or thrown for a bad row:
 * the reason travels back as the error value.
 */
#include "ibkr/depth_mapping.hpp"

#include <charconv>
#include <cmath>
#include <limits>
#include <string>
#include <string_view>

namespace ostrel::ibkr {

namespace {

// "(side 1, position 3)": the raw codes, as the gateway sent them.
std::string raw_row(std::string_view code, int value, int position) {
  // The caller has already written the opening parenthesis. Operation 5 on side 1 at position 3
  // reads "unknown operation code 5 (side 1, position 3)".
  return std::string(code) + ' ' + std::to_string(value) + ", position " +
         std::to_string(position) + ')';
}

// The shortest text that reads back as `value`.
std::string shortest(double value) {
  char text[32];
  // to_chars writes no terminating null, so the string is built from the end pointer.
  const auto end = std::to_chars(text, text + sizeof text, value).ptr;
  return std::string(text, end);
}

// Only for values that are not finite: a finite one would be named as an infinity. NaN is tested
// first because it compares false with 0 and would come out as "-inf".
std::string number_text(double value) {
  if (std::isnan(value)) return "NaN";
  return value > 0 ? "inf" : "-inf";
}

// Shared by both messages; the market maker is copied only for a row that is taken.
template <typename Message>
std::expected<book::DepthUpdate, book::IgnoredDepthRow> map_row(const Message& m,
                                                                std::string_view market_maker) {
  using Ignored = book::IgnoredDepthRow;
  // Must come before the cast to the enum, which checks nothing itself.
  if (m.operation < 0 || m.operation > 2) {
    return std::unexpected(Ignored{"unknown operation code " + std::to_string(m.operation) + " (" +
                                   raw_row("side", m.side, m.position)});
  }
  if (m.side != 0 && m.side != 1) {
    return std::unexpected(Ignored{"unknown side code " + std::to_string(m.side) + " (" +
                                   raw_row("operation", m.operation, m.position)});
  }
  const auto operation = static_cast<book::DepthOperation>(m.operation);
  const auto side = m.side == 1 ? book::DepthSide::Bid : book::DepthSide::Ask;
  // A delete names its row by position alone.
  if (operation != book::DepthOperation::Delete) {
    const bool bad_price = !std::isfinite(m.price);
    const bool bad_size = !std::isfinite(m.size);
    // A size below zero is no quote either, and would count against the side's total.
    if (bad_price || bad_size || m.size < 0) {
      const std::string row =
          std::string(operation == book::DepthOperation::Insert ? "insert" : "update") +
          " at position " + std::to_string(m.position) + " of the " +
          (side == book::DepthSide::Bid ? "bid" : "ask") + " side";
      // One reason per row: a bad price hides a bad size.
      std::string why =
          bad_price  ? " with a price that is not a finite number (" + number_text(m.price) + ')'
          : bad_size ? " with a size that is not a finite number (" + number_text(m.size) + ')'
                     : " with a negative size (" + shortest(m.size) + ')';
      return std::unexpected(Ignored{row + why});
    }
  }
  // A delete arrives here with its price and size unchecked, so the price may even be NaN.
  return book::DepthUpdate{.market_maker = std::string(market_maker),
                           .price = m.price,
                           .size = to_whole_size(m.size),
                           .position = m.position,
                           .side = side,
                           .operation = operation};
}

}  // namespace

std::int64_t to_whole_size(double size) {
  using Limits = std::numeric_limits<std::int64_t>;
  // 2^63 is exact as a double, whereas the largest int64 would round up to it. Hence >= at the
  // top, and a strict < at the bottom, where -2^63 itself still fits.
  constexpr double kTwoTo63 = 9223372036854775808.0;
  if (std::isnan(size)) return 0;
  if (size >= kTwoTo63) return Limits::max();
  if (size < -kTwoTo63) return Limits::min();
  // Drops the fraction towards zero, so 100.9 becomes 100 and 0.4 becomes 0. The checks above are
  // needed because casting NaN or an out-of-range double is undefined.
  return static_cast<std::int64_t>(size);
}

std::expected<book::DepthUpdate, book::IgnoredDepthRow> to_depth_update(const wire::MktDepth& m) {
  return map_row(m, std::string_view{});
}

std::expected<book::DepthUpdate, book::IgnoredDepthRow> to_depth_update(const wire::MktDepthL2& m) {
  return map_row(m, m.market_maker);
}

}  // namespace ostrel::ibkr
