#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "book/depth_update.hpp"
#include "simgw/random.hpp"
#include "simgw/server_messages.hpp"

namespace ostrel::simgw {

// Ways a real gateway's stream can differ from the plain one, each kept exact in the model.
struct DepthQuirks {
  // A full side takes an insert without the deepest row being deleted first: the row pushed past
  // num_rows leaves the model as it must leave a client that cuts at numRows.
  bool no_trim = false;
  // Now and then a row is inserted, or a queue updated, with size 0. Such a row stays in the
  // list as a placeholder, and later rows are placed and updated by positions that count it.
  bool zero_sizes = false;
  // Now and then a row is sent two or three positions past the end of its side (an update, or an
  // insert), the gap left to the client to hold as empty rows; after a reset the book comes back
  // as updates, deepest row first, so every side starts past its end.
  bool sparse = false;
};

// A SMART book of one stock as a stream of row operations with the gateway's list meaning:
// insert shifts the rows at and below the position down, delete shifts them up, update replaces.
// Every call to next() yields one operation and applies it to the model's own book, so a
// client that applies the stream holds the same rows at every step.
//
// What the stream keeps true: each side is in price order (best first, several venues per
// price), never holds more than num_rows rows, and, once both sides are built, the spread stays
// between 1 and 3 ticks of 0.01. The mid price walks: the best bid improves or the best ask
// level is taken out (and the mirror image); queue sizes grow and shrink; levels appear and
// vanish inside the book.
class DepthModel {
 public:
  struct Row {
    std::int64_t price = 0;  // cents
    std::int64_t size = 0;   // hundredths of a share
    std::uint8_t venue = 0;
    // A gap row of a sparse side: the client holds it empty (no venue, price 0, size 0). The
    // model keeps a price for its own order, and sends the row in full once it gets a size.
    bool blank = false;

    bool operator==(const Row&) const = default;
  };

  // num_rows of 0 gives an empty book that never changes (next() must not be called).
  // Fractional sizes (x.5 shares now and then) only when the client's version can read them.
  DepthModel(std::uint64_t seed, std::int64_t reference_price, int num_rows, bool fractional_sizes,
             DepthQuirks quirks = {});

  DepthRow next();

  // True while the opening book is being built with inserts.
  bool filling() const { return filling_; }
  int num_rows() const { return num_rows_; }
  const std::vector<Row>& bids() const { return bids_; }
  const std::vector<Row>& asks() const { return asks_; }
  std::optional<std::int64_t> best_bid() const;
  std::optional<std::int64_t> best_ask() const;

  // Both sides as inserts from the top, to rebuild a client's book after a reset (sparse: as
  // updates from the deepest row up, gap rows sent empty).
  std::vector<DepthRow> snapshot() const;

  // Deletes every row of the side's best level, from the top: the next level becomes the best.
  // Nothing while the opening book is being built or when the side is empty.
  std::vector<DepthRow> take_best(book::DepthSide side);

  // Gives the deepest ask row the price (an insert at the top when the ask side is empty). A
  // price above every ask keeps the side in order.
  DepthRow mark(std::int64_t price);

  // The venue codes that own rows.
  static std::span<const std::string_view> venues();

 private:
  enum class Pending : std::uint8_t { None, Insert, Consume };

  std::vector<Row>& rows(book::DepthSide side) {
    return side == book::DepthSide::Bid ? bids_ : asks_;
  }
  const std::vector<Row>& rows(book::DepthSide side) const {
    return side == book::DepthSide::Bid ? bids_ : asks_;
  }
  std::optional<std::int64_t> best(book::DepthSide side) const;
  std::int32_t insert_position(book::DepthSide side, std::int64_t price) const;
  bool removable(book::DepthSide side, std::size_t pos) const;
  std::optional<std::uint8_t> free_venue(book::DepthSide side, std::int64_t price);
  std::int64_t random_size();

  std::optional<DepthRow> resume();
  std::optional<DepthRow> start();
  std::optional<DepthRow> fill();
  std::optional<DepthRow> add(book::DepthSide side, std::int64_t price);
  std::optional<DepthRow> add_past_end(book::DepthSide side, Row row);
  std::optional<DepthRow> change_size(book::DepthSide side);
  std::optional<DepthRow> fill_placeholder();
  std::optional<DepthRow> remove(book::DepthSide side);
  std::optional<DepthRow> walk(bool up);
  std::optional<DepthRow> consume(book::DepthSide side, bool refill);
  std::int64_t opening_price(book::DepthSide side);
  std::int64_t random_price(book::DepthSide side);

  DepthRow do_insert(book::DepthSide side, std::int32_t pos, Row row);
  DepthRow do_update(book::DepthSide side, std::int32_t pos, Row row);
  DepthRow do_delete(book::DepthSide side, std::int32_t pos);

  Random rng_;
  std::int64_t reference_price_;
  int num_rows_;
  bool fractional_sizes_;
  DepthQuirks quirks_;
  bool filling_ = true;
  int fill_attempts_ = 0;
  std::vector<Row> bids_;
  std::vector<Row> asks_;

  Pending pending_ = Pending::None;
  book::DepthSide pending_side_ = book::DepthSide::Bid;
  Row pending_row_;
  bool pending_refill_ = false;
};

}  // namespace ostrel::simgw
