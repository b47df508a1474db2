#include "simgw/junk.hpp"

#include <array>
#include <string_view>

#include "ibkr/wire/field_writer.hpp"
#include "ibkr/wire/versions.hpp"

namespace ostrel::simgw {

namespace {

using book::DepthSide;
using ibkr::wire::FieldWriter;
namespace ver = ibkr::wire::min_server_ver;

// "1e999" and "1e400" overflow a double to infinity; the rest are how the C and Java runtimes
// write the non-finite values.
constexpr std::array<std::string_view, 6> kBadPrices{"nan", "1e999",    "1e400",
                                                     "inf", "Infinity", "-inf"};
constexpr std::array<std::string_view, 3> kBadSizes{"inf", "nan", "Infinity"};
constexpr int kUnknownOperation = 7;
constexpr int kUnknownSide = 5;

template <std::size_t N>
std::string_view pick(Random& rng, const std::array<std::string_view, N>& values) {
  return values[static_cast<std::size_t>(rng.between(0, N - 1))];
}

std::string hundredths(std::int64_t value) {
  std::string out;
  append_hundredths(out, value);
  return out;
}

}  // namespace

void Junk::append_depth_row(std::string& out, int server_version, int req_id, bool l2,
                            bool smart_depth, const DepthModel& model) {
  const DepthSide side = rng_.chance(0.5) ? DepthSide::Bid : DepthSide::Ask;
  const auto& rows = side == DepthSide::Bid ? model.bids() : model.asks();
  const auto size = static_cast<std::int64_t>(rows.size());
  const int num_rows = model.num_rows();
  const auto venues = DepthModel::venues();

  // A row that would be valid, then one thing about it spoiled.
  int operation = rng_.chance(0.5) ? 1 : 0;
  if (size == 0) operation = 0;
  std::int64_t position = operation == 0
                              ? rng_.between(0, std::min<std::int64_t>(size, num_rows - 1))
                              : rng_.between(0, size - 1);
  int wire_side = side == DepthSide::Bid ? 1 : 0;
  std::string_view venue = venues[static_cast<std::size_t>(rng_.between(0, venues.size() - 1))];
  std::int64_t price_cents = 10000;
  if (position < size) {
    price_cents = rows[static_cast<std::size_t>(position)].price;
    venue = venues[rows[static_cast<std::size_t>(position)].venue];
  } else if (size > 0) {
    price_cents = rows.back().price;
  }
  std::string price = hundredths(price_cents);
  std::string quantity = "300";

  switch (rng_.between(0, 4)) {
    case 0:
      price = pick(rng_, kBadPrices);
      break;
    case 1:
      quantity = pick(rng_, kBadSizes);
      break;
    case 2:
      operation = kUnknownOperation;
      break;
    case 3:
      wire_side = kUnknownSide;
      break;
    default: {
      // Before the list, past its end (a delete: an insert or update there makes a row), or
      // past numRows.
      const std::array<std::int64_t, 4> positions{-3, size + 2, num_rows + 2, num_rows + 47};
      position = positions[static_cast<std::size_t>(rng_.between(0, 3))];
      if (position == size + 2) operation = 2;
      if (position < 0) operation = rng_.chance(0.5) ? 1 : 2;
      break;
    }
  }

  FieldWriter w;
  w.add_int(l2 ? server_msg::kMktDepthL2 : server_msg::kMktDepth).add_int(1).add_int(req_id);
  w.add_int(position);
  if (l2) w.add_string(venue);
  w.add_int(operation).add_int(wire_side).add_string(price).add_string(quantity);
  if (l2 && server_version >= ver::kSmartDepth) w.add_bool(smart_depth);
  out += w.finish();
}

std::string Junk::print(int req_id, int tick_type, std::int64_t unix_time) {
  static constexpr std::array<std::string_view, 4> kBad{"nan", "inf", "Infinity", "NaN"};
  return FieldWriter()
      .add_int(server_msg::kTickByTick)
      .add_int(req_id)
      .add_int(tick_type)
      .add_int(unix_time)
      .add_string(pick(rng_, kBad))
      .add_string("100")
      .add_int(0)
      .add_string("NYSE")
      .add_empty()
      .finish();
}

std::string malformed_frame(int server_version, std::uint64_t kind, int req_id) {
  FieldWriter w;
  switch (kind % 5) {
    case 0:
      // A depth row whose position is not a number.
      w.add_int(server_msg::kMktDepthL2).add_int(1).add_int(req_id);
      w.add_string("x1").add_string("NSDQ").add_int(0).add_int(1);
      w.add_string("1.5").add_string("100");
      if (server_version >= ver::kSmartDepth) w.add_bool(true);
      return w.finish();
    case 1:
      // A print whose time is not a number.
      return w.add_int(server_msg::kTickByTick)
          .add_int(req_id)
          .add_int(2)
          .add_string("17e8x")
          .add_string("1.5")
          .add_string("100")
          .add_int(0)
          .add_string("NYSE")
          .add_empty()
          .finish();
    case 2:
      // A notice whose code is not a number.
      w.add_int(server_msg::kErrorMessage).add_int(2).add_int(-1).add_string("21O4");
      w.add_string("Market data farm connection is OK:usfarm");
      if (server_version >= ver::kAdvancedOrderReject) w.add_empty();
      return w.finish();
    case 3:
      // A depth row cut short after its market maker.
      return w.add_int(server_msg::kMktDepthL2)
          .add_int(1)
          .add_int(req_id)
          .add_int(0)
          .add_string("NSDQ")
          .finish();
    default: {
      // A depth row whose last field has lost its NUL (the length is one shorter).
      w.add_int(server_msg::kMktDepthL2).add_int(1).add_int(req_id);
      w.add_int(0).add_string("NSDQ").add_int(1).add_int(1).add_string("1.5").add_string("100");
      if (server_version >= ver::kSmartDepth) w.add_bool(true);
      std::string frame = w.finish();
      frame.pop_back();
      const auto len = static_cast<std::uint32_t>(frame.size() - 4);
      frame[0] = static_cast<char>(len >> 24);
      frame[1] = static_cast<char>(len >> 16);
      frame[2] = static_cast<char>(len >> 8);
      frame[3] = static_cast<char>(len);
      return frame;
    }
  }
}

}  // namespace ostrel::simgw
